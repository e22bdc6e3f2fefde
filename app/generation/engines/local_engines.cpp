#include "app/generation/engines/local_engines.h"

#include <mutex>

#include "core/models/stable_diffusion_3/vae_round_trip.h"
#include "core/models/z_image/generate.h"
#include "platform/tensor/tensor.h"

namespace kivo_lib::generation {

void add_local_engines(EngineRegistry& engines, SdxlRunOptions sdxl_options, FluxRunOptions flux_options,
                       Sd3RunOptions sd3_options) {
  static std::once_flag threads_set;
  std::call_once(threads_set, [] { kivo::tensor::configure_threads(); });
  engines.sdxl = [sdxl_options = std::move(sdxl_options)](const OptionalDb& queue, const RenderModelV3& render,
                                                          const DbHandle& system,
                                                          const OptionalText& network_render_id) {
    namespace generate = kivo_core::models::stable_diffusion::generate;
    return generate::run(queue.value_or(nullptr), render, system, network_render_id,
                         sdxl_options ? sdxl_options() : generate::RunOptions{});
  };
  engines.flux = [flux_options = std::move(flux_options)](const ArgsFluxCli& args, const OptionalDb& queue,
                                                          const DbHandle& system, const OptionalText& render_id,
                                                          const OptionalText& network_render_id) {
    namespace generate = kivo_core::models::flux::generate;
    return generate::run(args, queue.value_or(nullptr), system, render_id, network_render_id,
                         flux_options ? flux_options() : generate::RunOptions{});
  };
  engines.sd3 = [sd3_options = std::move(sd3_options)](const ArgsSd3& args, const OptionalDb& queue,
                                                        const DbHandle& system, const OptionalText& render_id,
                                                        const OptionalText& network_render_id) {
    namespace generate = kivo_core::models::stable_diffusion_3::sd3_generate;
    return generate::run(args, queue.value_or(nullptr), system, render_id, network_render_id,
                         sd3_options ? sd3_options() : generate::RunOptions{});
  };
  engines.z_image = [](const OptionalDb& queue, const DbHandle& system, const RenderModelV3& render,
                       const OptionalText& render_id, const OptionalText& network_render_id, bool cpu) {
    return kivo_core::models::z_image::generate::run(queue.value_or(nullptr), system, render, render_id,
                                                     network_render_id, cpu);
  };
  engines.vae_round_trip = [](const std::string& path) {
    return kivo_core::models::stable_diffusion_3::sd3_vae_encode_decode(path);
  };
}

}  // namespace kivo_lib::generation
