#include "app/generation/engines/local_engines.h"

#include <mutex>
#include <utility>

#include "core/models/stable_diffusion_3/vae_round_trip.h"
#include "core/tensor/image_codec.h"
#include "core/models/z_image/generate.h"
#include "platform/tensor/allocator.h"
#include "platform/tensor/tensor.h"

namespace kivo_lib::generation {

namespace {

// The allocator keeps every page a render freed (decay off, so the steps of
// one render reuse them), which would leave an idle program holding the last
// render's whole footprint — weights, activations, the decode. Hand it back
// once the engine returns; the next render faults its pages in again, little
// next to loading its weights.
template <class Run>
auto releasing_memory(Run run) {
  return [run = std::move(run)](auto&&... args) {
    auto outcome = run(std::forward<decltype(args)>(args)...);
    kivo::tensor::release_cached_memory();
    return outcome;
  };
}

}  // namespace

void add_local_engines(EngineRegistry& engines, SdxlRunOptions sdxl_options, FluxRunOptions flux_options,
                       Sd3RunOptions sd3_options) {
  static std::once_flag threads_set;
  std::call_once(threads_set, [] { kivo::tensor::configure_threads(); });
  // A module has its own copy of the setting: the program's reaches it here.
  if (engines.picture_decoder) kivo_core::files::set_picture_file_decoder(engines.picture_decoder);
  engines.sdxl = releasing_memory([sdxl_options = std::move(sdxl_options)](
                                       const OptionalDb& queue, const RenderModelV3& render, const DbHandle& system,
                                       const OptionalText& network_render_id) {
    namespace generate = kivo_core::models::stable_diffusion::generate;
    return generate::run(queue.value_or(nullptr), render, system, network_render_id,
                         sdxl_options ? sdxl_options() : generate::RunOptions{});
  });
  engines.flux = releasing_memory([flux_options = std::move(flux_options)](
                                       const ArgsFluxCli& args, const OptionalDb& queue, const DbHandle& system,
                                       const OptionalText& render_id, const OptionalText& network_render_id) {
    namespace generate = kivo_core::models::flux::generate;
    return generate::run(args, queue.value_or(nullptr), system, render_id, network_render_id,
                         flux_options ? flux_options() : generate::RunOptions{});
  });
  engines.sd3 = releasing_memory([sd3_options = std::move(sd3_options)](
                                      const ArgsSd3& args, const OptionalDb& queue, const DbHandle& system,
                                      const OptionalText& render_id, const OptionalText& network_render_id) {
    namespace generate = kivo_core::models::stable_diffusion_3::sd3_generate;
    return generate::run(args, queue.value_or(nullptr), system, render_id, network_render_id,
                         sd3_options ? sd3_options() : generate::RunOptions{});
  });
  engines.z_image = releasing_memory([](const OptionalDb& queue, const DbHandle& system, const RenderModelV3& render,
                                        const OptionalText& render_id, const OptionalText& network_render_id,
                                        bool cpu) {
    return kivo_core::models::z_image::generate::run(queue.value_or(nullptr), system, render, render_id,
                                                     network_render_id, cpu);
  });
  engines.vae_round_trip = releasing_memory([](const std::string& path) {
    return kivo_core::models::stable_diffusion_3::sd3_vae_encode_decode(path);
  });
}

}  // namespace kivo_lib::generation
