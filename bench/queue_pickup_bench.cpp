// From the generate command storing a render to the queue runner handing it
// to the engine, on an idle runner with the system clock: the wait a new
// render spends in QUEUED before it starts. The engine is a stand-in that
// only records the call.
//   bench_queue_pickup [--benchmark_filter=...]
//
// Note (this machine, Release, 8 cores): the runner used to find a new render
// only at the end of its period (1 s before each read, 5 s after an idle
// read): 1 to 6 s, 3.5 s on average. Woken by the generate command it starts
// the render about 4 ms after it was added (median of three runs of 200:
// 4.2 ms; nearly all of it the synced SQLite writes of the insert and of the
// RENDERING mark, 0.34 ms of processor time).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/handlers/generation.h"
#include "app/queue/queue_runner.h"

namespace {

using kivo_core::entities::RenderModelV3;
using kivo_lib::queue::CycleEnd;
using kivo_lib::queue::QueueRunner;

void BM_IdleRunnerStartsAnAddedRender(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("kivo-bench-pickup-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "renders");
  {
    auto queue = kivo_core::db::Database::open((dir / "queue.db").string());
    auto system = kivo_core::db::Database::open((dir / "system.db").string());
    kivo::runtime::Runtime runtime{kivo::runtime::RuntimeOptions{.worker_threads = 1}};
    std::mutex mu;
    std::condition_variable started;
    int64_t picked = 0;
    QueueRunner runner{queue, system, runtime,
                       [&](RenderModelV3 r, std::optional<std::string>, std::optional<std::string>,
                           const kivo_core::db::DbHandle&,
                           const std::optional<kivo_core::db::DbHandle>&) -> kivo::Result<std::string> {
                         {
                           std::lock_guard lock(mu);
                           ++picked;
                         }
                         started.notify_all();
                         return *r.filename;
                       }};
    std::thread loop([&] {
      while (runner.run_cycle() != CycleEnd::Stopped) {
      }
    });
    kivo_lib::handlers::generation::AddRenderOptions options;
    options.app_folder = dir.string() + "/";
    RenderModelV3 render;
    render.status = "QUEUED";
    render.pos = "a lighthouse";
    render.pipeline = "SDXL";
    int64_t added = 0;
    for (auto _ : state) {
      auto path = kivo_lib::handlers::generation::add_render(queue, render, options);
      if (!path.ok()) state.SkipWithError("add_render failed");
      ++added;
      std::unique_lock lock(mu);
      started.wait(lock, [&] { return picked == added; });
    }
    runtime.shutdown();
    loop.join();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IdleRunnerStartsAnAddedRender)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
