// The engines a render can run on, chosen by the beginning of its pipeline
// name, and the registry of their entry points. Engines are connected by
// registering a function (the SDXL driver when it is linked in; fakes in
// tests); an engine with nothing registered ends the render with an error
// that names it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/generation/dispatch/engine_args.h"
#include "core/db/db.h"
#include "core/entities/queue.h"
#include "core/tensor/image_codec.h"
#include "platform/result.h"

namespace kivo_lib::generation {

using kivo_core::db::DbHandle;
using OptionalDb = std::optional<DbHandle>;
using OptionalText = std::optional<std::string>;

enum class Engine { Diffusers, ComfyUI, ZImage, Sd3, Flux, Sdxl };

// Prefixes tested in order, byte-wise: "DIFFUSERS", "COMFYUI", "Z-IMAGE",
// "SD3", "FLUX"; anything else, or no pipeline, is SDXL.
Engine select_engine(const std::optional<std::string>& pipeline);
// "DIFFUSERS", "COMFYUI", "Z-IMAGE", "SD3", "FLUX", "SDXL".
std::string_view engine_name(Engine engine);

struct EngineRegistry {
  // queue, render, system, network render id
  std::function<kivo::Status(const OptionalDb&, const RenderModelV3&, const DbHandle&, const OptionalText&)> sdxl;
  // args, queue, system, render id, network render id
  std::function<kivo::Status(const ArgsFluxCli&, const OptionalDb&, const DbHandle&, const OptionalText&,
                             const OptionalText&)>
      flux;
  std::function<kivo::Status(const ArgsSd3&, const OptionalDb&, const DbHandle&, const OptionalText&,
                             const OptionalText&)>
      sd3;
  // queue, system, render, render id, network render id, switch (off)
  std::function<kivo::Status(const OptionalDb&, const DbHandle&, const RenderModelV3&, const OptionalText&,
                             const OptionalText&, bool)>
      z_image;
  // render, queue, system, render id, network render id
  std::function<kivo::Status(const RenderModelV3&, const OptionalDb&, const DbHandle&, const OptionalText&,
                             const OptionalText&)>
      diffusers;
  // render, render id, network render id, queue, system
  std::function<kivo::Status(const RenderModelV3&, const OptionalText&, const OptionalText&, const OptionalDb&,
                             const DbHandle&)>
      comfyui;
  // Not a render: the Tech Lab's autoencoder round trip of one image file,
  // answering the written file's path (it needs the tensor library too).
  std::function<kivo::Result<std::string>(const std::string&)> vae_round_trip;
  // Handed to a module, not taken from it: how its engines decode a picture
  // file (kivo_core::files::set_picture_file_decoder).
  kivo_core::files::PictureFileDecoder picture_decoder;
};

// "The <NAME> engine is not available in this build".
std::string missing_engine_message(Engine engine);

// The process-wide registry, as a copy taken under its lock.
EngineRegistry registered_engines();
// Replaces one entry of the process-wide registry (call at start-up).
void register_engines(const std::function<void(EngineRegistry&)>& change);

}  // namespace kivo_lib::generation
