#include "app/generation/dispatch/run_generate.h"

#include <chrono>
#include <exception>
#include <iostream>

#include "app/generation/dispatch/comfy_url.h"
#include "app/generation/dispatch/engine_module.h"
#include "app/generation/dispatch/engine_status.h"
#include "comfyui-client/housekeeping.h"
#include "platform/text/quoted_text.h"

namespace kivo_lib::generation {
namespace {

using namespace std::chrono_literals;

std::string optional_text(const OptionalText& text) {
  return text ? "Some(" + kivo::runtime::quoted(*text) + ")" : "None";
}

std::string outcome_text(const kivo::Status& status) {
  return status.ok() ? "Ok(())" : "Err(" + status.error() + ")";
}

void make_room_on_comfy(const std::string& address, const comfyui_client::HttpTimeouts& timeouts) {
  (void)comfyui_client::clear_queue(address, timeouts);
  auto freed = comfyui_client::free_gpu_memory(address, timeouts);
  if (freed.ok()) {
    std::cout << "Memory freed successfully: " << kivo::text::escaped_controls(*freed) << "\n";
  } else {
    std::cerr << "Error freeing memory: " << freed.error() << "\n";
  }
}

// Runs the engine call on the blocking pool; an exception inside it becomes
// the runtime's description of the failed task.
template <class F>
std::optional<kivo::Status> on_blocking_pool(kivo::runtime::Runtime& runtime, F&& call, std::string& failure) {
  auto handle = runtime.spawn_blocking(std::forward<F>(call));
  auto joined = handle.join();
  if (!joined.ok()) {
    failure = joined.error().to_string();
    return std::nullopt;
  }
  return std::move(joined.value());
}

// The engines that run on libtorch, found in the engine module.
bool tensor_engine_missing(const EngineRegistry& engines, Engine engine) {
  switch (engine) {
    case Engine::Sdxl: return !engines.sdxl;
    case Engine::Flux: return !engines.flux;
    case Engine::Sd3: return !engines.sd3;
    case Engine::ZImage: return !engines.z_image;
    case Engine::Diffusers:
    case Engine::ComfyUI: return false;
  }
  return false;
}

kivo::Result<std::string> dispatch(RenderModelV3& render, const OptionalText& render_id,
                                   const OptionalText& network_render_id, const DbHandle& system,
                                   const OptionalDb& queue, kivo::runtime::Runtime& runtime,
                                   const DispatchOptions& options) {
  EngineRegistry engines = options.engines ? *options.engines : registered_engines();
  const Engine engine = select_engine(render.pipeline);
  // The first render on a tensor engine opens the engine module.
  if (!options.engines && tensor_engine_missing(engines, engine)) {
    if (auto loaded = load_engine_module(); !loaded) return kivo::make_error(loaded.error());
    engines = registered_engines();
  }
  auto address = get_comfy_url(OptionalDb(system));
  std::cout << "are you using flash attn? false\n";

  const kivo::Error missing{missing_engine_message(engine)};
  switch (engine) {
    case Engine::Diffusers: std::cout << "DIFFUSERS RENDER: " << optional_text(render.filename) << "\n"; break;
    case Engine::ComfyUI: std::cout << "COMFY RENDER: " << optional_text(render.filename) << "\n"; break;
    case Engine::ZImage: std::cout << "Z-IMAGE RENDER: " << optional_text(render.filename) << "\n"; break;
    case Engine::Sd3: std::cout << "render with SD35L\n"; break;
    case Engine::Flux: std::cout << "render with flux\n"; break;
    case Engine::Sdxl: break;
  }
  if ((engine == Engine::Sd3 || engine == Engine::Flux || engine == Engine::Sdxl) && address.ok()) {
    make_room_on_comfy(*address, options.comfy_timeouts);
  }

  std::string task_failure;
  std::optional<kivo::Status> outcome;
  std::chrono::milliseconds pause{0};
  switch (engine) {
    case Engine::ComfyUI: {
      try {
        outcome = engines.comfyui ? engines.comfyui(render, render_id, network_render_id, queue, system)
                                  : kivo::Status(missing);
      } catch (const std::exception& e) {
        outcome = kivo::Status(kivo::Error{std::string("ComfyUI render failed: ") + e.what()});
      } catch (...) {
        outcome = kivo::Status(kivo::Error{"ComfyUI render failed"});
      }
      std::cout << "Comfy Done " << outcome_text(*outcome) << "\n";
      if (outcome->ok()) pause = 1s;
      break;
    }
    case Engine::Diffusers:
      outcome = on_blocking_pool(runtime, [&] {
        return engines.diffusers ? engines.diffusers(render, queue, system, render_id, network_render_id)
                                 : kivo::Status(missing);
      }, task_failure);
      if (outcome) std::cout << "DIFFUSERS ran " << outcome_text(*outcome) << "\n";
      pause = 100ms;
      break;
    case Engine::ZImage:
      outcome = on_blocking_pool(runtime, [&] {
        return engines.z_image ? engines.z_image(queue, system, render, render_id, network_render_id, false)
                               : kivo::Status(missing);
      }, task_failure);
      if (outcome) std::cout << "Z-IMAGE did run " << outcome_text(*outcome) << "\n";
      pause = 100ms;
      break;
    case Engine::Sd3: {
      auto args = sd3_args_from_render(render);
      if (!args) return kivo::make_error("The render has no filename to write the SD3 image to");
      std::cout << "are you using flash attn? false\n";
      outcome = on_blocking_pool(runtime, [&] {
        return engines.sd3 ? engines.sd3(*args, queue, system, render_id, network_render_id)
                           : kivo::Status(missing);
      }, task_failure);
      if (outcome) std::cout << "SD35L ran " << outcome_text(*outcome) << "\n";
      pause = 500ms;
      break;
    }
    case Engine::Flux: {
      auto args = flux_args_from_render(render);
      if (!args) return kivo::make_error("The render has no filename to write the FLUX image to");
      outcome = on_blocking_pool(runtime, [&] {
        return engines.flux ? engines.flux(*args, queue, system, render_id, network_render_id)
                            : kivo::Status(missing);
      }, task_failure);
      if (outcome) std::cout << "Flux ran " << outcome_text(*outcome) << "\n";
      pause = 1s;
      break;
    }
    case Engine::Sdxl:
      outcome = on_blocking_pool(runtime, [&] {
        return engines.sdxl ? engines.sdxl(queue, render, system, network_render_id) : kivo::Status(missing);
      }, task_failure);
      pause = 1s;
      break;
  }

  if (!outcome) return kivo::make_error(task_failure);
  if (pause.count() > 0) runtime.sleep_for(pause);
  if (!outcome->ok()) return kivo::make_error(outcome->error());
  if (!render.filename) return kivo::make_error("The render finished without a filename");
  return *render.filename;
}

}  // namespace

kivo::Result<std::string> run_generate(RenderModelV3 render, OptionalText render_id, OptionalText network_render_id,
                                       const DbHandle& system, const OptionalDb& queue,
                                       kivo::runtime::Runtime& runtime, const DispatchOptions& options) {
  // The status goes back even when something below throws.
  struct EngineStatusScope {
    const DbHandle& system;
    explicit EngineStatusScope(const DbHandle& s) : system(s) { engine_started(system); }
    ~EngineStatusScope() { engine_ended(system); }
  } scope(system);
  return dispatch(render, render_id, network_render_id, system, queue, runtime, options);
}

}  // namespace kivo_lib::generation
