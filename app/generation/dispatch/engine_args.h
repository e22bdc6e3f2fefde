// The argument records that the render dispatch builds for the FLUX and the
// SD3 drivers from a render record, and the FLUX variant chosen by the
// pipeline name (the FLUX records themselves belong to the FLUX pipeline).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entities/queue.h"
#include "core/models/flux/flux_args.h"
#include "core/models/stable_diffusion_3/sd3_args.h"

namespace kivo_lib::generation {

using kivo_core::entities::Img2ImgModeV1;
using kivo_core::entities::NoiseTypeV1;
using kivo_core::entities::RenderModelV3;

using kivo_core::models::flux::ArgsFluxCli;
using kivo_core::models::flux::FluxModel;

// "FLUX_SCHNELL", "FLUX_DEV", "FLUX_SCHNELL_Q" by exact text; everything
// else (the bare "FLUX", "FLUX_DEV_Q") is the quantized dev model.
FluxModel flux_model_for_pipeline(std::string_view pipeline);

using kivo_core::models::stable_diffusion_3::ArgsSd3;

// Both need the render's `filename`; without one they answer nullopt.
std::optional<ArgsFluxCli> flux_args_from_render(const RenderModelV3& render);
std::optional<ArgsSd3> sd3_args_from_render(const RenderModelV3& render);

}  // namespace kivo_lib::generation
