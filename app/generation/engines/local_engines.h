// The render engines of this build that run on this machine (the SDXL, FLUX,
// SD3 and Z-Image drivers) and the Tech Lab's autoencoder round trip, as
// entries of the render dispatch's registry.
// Compiled into the engine module only: this is where libtorch enters the
// program.
#pragma once

#include <functional>

#include "app/generation/dispatch/engine_registry.h"
#include "core/models/flux/generate.h"
#include "core/models/stable_diffusion/generate.h"
#include "core/models/stable_diffusion_3/generate.h"

namespace kivo_lib::generation {

// Driver options of each SDXL render (tests render on a tiny checkpoint);
// none: the driver's defaults.
using SdxlRunOptions = std::function<kivo_core::models::stable_diffusion::generate::RunOptions()>;

// Driver options of each FLUX render; none: the driver's defaults.
using FluxRunOptions = std::function<kivo_core::models::flux::generate::RunOptions()>;

// Driver options of each SD3 render; none: the driver's defaults.
using Sd3RunOptions = std::function<kivo_core::models::stable_diffusion_3::sd3_generate::RunOptions()>;

// Gives the tensor library every core this process may use (once), takes
// on the registry's picture decoder when it has one, and fills the
// registry's local engines.
void add_local_engines(EngineRegistry& engines, SdxlRunOptions sdxl_options = {}, FluxRunOptions flux_options = {},
                       Sd3RunOptions sd3_options = {});

}  // namespace kivo_lib::generation
