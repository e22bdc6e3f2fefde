// The kivo program for browser tests that render: kivo, except that its SDXL
// engine runs on the tiny random checkpoint (made on first use). The tiny
// cache holds one UNet, so a render's own UNet choice is dropped. With
// KIVO_TINY_STEP_DELAY_MS set, each loop position first waits that long, so
// a test can act while a render runs. It starts the picture workers' starter
// as kivo does: this program again, with the starter's argument.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "app/generation/dispatch/engine_registry.h"
#include "app/lib/startup.h"
#include "app/pictures/worker_confinement.h"
#include "core/models/stable_diffusion/generate.h"
#include "core/models/stable_diffusion/tests/tiny_sdxl_checkpoint.h"
#include "platform/runtime/not_dumpable.h"

int main(int argc, char** argv) {
  // As kivo's main: no other process of the user reads this one's memory,
  // and the starter is this program before anything else of it runs.
  kivo::runtime::make_not_dumpable();
  if (argc > 1 && std::string_view(argv[1]) == kivo_lib::pictures::kWorkerStarterArgument) {
    return kivo_lib::pictures::run_worker_starter(argc, argv);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  namespace generation = kivo_lib::generation;
  std::string error;
  const kivo_test::TinySdxlCheckpoint* checkpoint = kivo_test::shared_checkpoint(&error);
  if (checkpoint == nullptr) {
    std::fprintf(stderr, "the tiny SDXL checkpoint is not available: %s\n", error.c_str());
    return 1;
  }
  long step_delay_ms = 0;
  if (const char* delay = std::getenv("KIVO_TINY_STEP_DELAY_MS")) step_delay_ms = std::atol(delay);
  // A registered SDXL engine keeps the dispatch from opening the engine module.
  generation::register_engines([checkpoint, step_delay_ms](generation::EngineRegistry& engines) {
    engines.sdxl = [checkpoint, step_delay_ms](const generation::OptionalDb& queue, const kivo_lib::generation::RenderModelV3& render,
                                const generation::DbHandle& system, const generation::OptionalText& network_render_id) {
      auto tiny = render;
      tiny.reponame.reset();
      tiny.repofiles.reset();
      auto options = checkpoint->run_options();
      if (step_delay_ms > 0) {
        options.before_position = [step_delay_ms](size_t) {
          std::this_thread::sleep_for(std::chrono::milliseconds(step_delay_ms));
        };
      }
      return kivo_core::models::stable_diffusion::generate::run(queue.value_or(nullptr), tiny, system,
                                                                network_render_id, options);
    };
  });
  return kivo_lib::start(std::vector<std::string>(argv, argv + argc));
}
