#include "app/generation/engines/local_engines.h"

#include <mutex>

#include "app/generation/dispatch/engine_registry.h"
#include "core/models/stable_diffusion/generate.h"
#include "platform/tensor/tensor.h"

namespace kivo_lib::generation {

void register_local_engines() {
  static std::once_flag once;
  std::call_once(once, [] {
    kivo::tensor::configure_threads();
    register_engines([](EngineRegistry& engines) {
      engines.sdxl = [](const OptionalDb& queue, const RenderModelV3& render, const DbHandle& system,
                        const OptionalText& network_render_id) {
        return kivo_core::models::stable_diffusion::generate::run(queue.value_or(nullptr), render, system,
                                                                  network_render_id);
      };
    });
  });
}

}  // namespace kivo_lib::generation
