#include "app/queue/queue_runner.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <future>

#include "app/generation/dispatch/run_generate.h"
#include "comfyui-client/tests/fake/fake_comfyui.h"
#include "core/db/db_queue.h"
#include "core/db/db_system.h"
#include "platform/runtime/fake_clock.h"

namespace kivo_lib::queue {
namespace {

using namespace std::chrono_literals;
using kivo::runtime::Clock;
using kivo_core::entities::Timestamp;
namespace dbq = kivo_core::db_queue;

RenderModelV3 render(std::optional<std::string> id, std::string status,
                     std::optional<int64_t> created_secs = std::nullopt) {
  RenderModelV3 r;
  r.id = std::move(id);
  r.status = std::move(status);
  if (created_secs) r.created = Timestamp{*created_secs, 0};
  r.filename = "/renders/" + r.id.value_or("none") + ".png";
  return r;
}

TEST(QueueEligibility, StatusSkipList) {
  struct Case {
    std::string status;
    bool eligible;
  } cases[] = {
      {"QUEUED", true},    {"RENDERING", true}, {"LOADING", true},  {"ACTIVE", true},
      {"DRAFT", true},     {"", true},          {"finished", true}, {"Error", true},
      {"FINISHED", false}, {"CANCEL", false},   {"CANCELED", false}, {"ERROR", false},
      {"NETWORK", false},  {"PAUSED", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_eligible(render("1", c.status)), c.eligible) << c.status;
  EXPECT_FALSE(is_eligible(render(std::nullopt, "QUEUED"))) << "a record without id is never picked";
}

TEST(QueueEligibility, OldestFirstAbsentCreatedFirstTiesInKeyOrder) {
  // Key order as the table gives it: byte order of the id text.
  std::vector<RenderModelV3> stored = {
      render("1", "QUEUED", 300), render("10", "QUEUED"), render("2", "FINISHED", 1),
      render("3", "QUEUED", 100), render("4", "QUEUED", 100), render("9", "QUEUED"),
  };
  std::vector<std::string> ids;
  for (const auto& r : eligible_in_order(stored)) ids.push_back(*r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"10", "9", "3", "4", "1"}));
}

class QueueRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kivo-runner-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    system_ = kivo_core::db::Database::open((dir_ / "system.db").string());
    queue_ = kivo_core::db::Database::open((dir_ / "queue.db").string());
    clock_.set_auto_advance(true);
  }
  void TearDown() override {
    runtime_.shutdown();
    system_.reset();
    queue_.reset();
    std::filesystem::remove_all(dir_);
  }

  void store(const RenderModelV3& r) { ASSERT_TRUE(dbq::update_render(queue_, r).ok()); }
  RenderModelV3 stored(const std::string& id) {
    auto r = dbq::get_render(queue_, id);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : RenderModelV3{};
  }

  // A stand-in dispatch: records the call, may act on the queue meanwhile.
  QueueRunner runner(std::function<kivo::Result<std::string>(const RenderModelV3&)> engine) {
    return QueueRunner{queue_, system_, runtime_,
                       [this, engine](RenderModelV3 r, std::optional<std::string> id,
                                      std::optional<std::string> nr, const DbHandle&,
                                      const std::optional<DbHandle>& q) -> kivo::Result<std::string> {
                         given_.push_back(r);
                         given_ids_.push_back(id);
                         EXPECT_FALSE(nr);
                         EXPECT_TRUE(q.has_value());
                         return engine(r);
                       }};
  }
  static kivo::Result<std::string> succeed(const RenderModelV3& r) { return *r.filename; }

  Timestamp clock_now() const {
    auto since = clock_.wall_now().time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    return Timestamp{secs.count(), static_cast<uint32_t>((since - secs).count())};
  }

  std::filesystem::path dir_;
  DbHandle system_;
  DbHandle queue_;
  kivo::runtime::FakeClock clock_;
  kivo::runtime::Runtime runtime_{kivo::runtime::RuntimeOptions{.worker_threads = 2, .clock = &clock_}};
  std::vector<RenderModelV3> given_;
  std::vector<std::optional<std::string>> given_ids_;
};

TEST_F(QueueRunnerTest, WaitsOneSecondMoreWhileTheQueueTableDoesNotExist) {
  auto r = runner(succeed);
  EXPECT_EQ(r.run_cycle(), CycleEnd::NoTable);
  EXPECT_EQ(clock_.sleeps(), (std::vector<Clock::Duration>{1s, 1s}));
  EXPECT_TRUE(given_.empty());
}

TEST_F(QueueRunnerTest, WaitsFiveSecondsMoreWhenNothingIsEligible) {
  for (std::string status : {"FINISHED", "CANCEL", "CANCELED", "ERROR", "NETWORK", "PAUSED"}) {
    store(render(status, status));
  }
  auto r = runner(succeed);
  EXPECT_EQ(r.run_cycle(), CycleEnd::Idle);
  EXPECT_EQ(clock_.sleeps(), (std::vector<Clock::Duration>{1s, 5s}));
  EXPECT_TRUE(given_.empty());
}

TEST_F(QueueRunnerTest, SuccessMarksRenderingThenFinished) {
  store(render("5", "QUEUED", 10));
  Timestamp started_at;
  auto r = runner([&](const RenderModelV3& given) -> kivo::Result<std::string> {
    started_at = clock_now();
    // The engine's progress, written while it works.
    EXPECT_TRUE(dbq::update_render_with(queue_, "5", [](RenderModelV3& s) { s.step = 19; return true; }).ok());
    clock_.advance(30s);
    return *given.filename;
  });
  clock_.set_auto_advance(false);
  std::thread advancer([&] {
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(1s);
  });
  EXPECT_EQ(r.run_cycle(), CycleEnd::Rendered);
  advancer.join();

  ASSERT_EQ(given_.size(), 1u);
  EXPECT_EQ(given_[0].status, "RENDERING");
  EXPECT_EQ(given_[0].started, started_at);
  EXPECT_EQ(given_ids_[0], "5");

  auto after = stored("5");
  EXPECT_EQ(after.status, "FINISHED");
  EXPECT_EQ(after.started, started_at) << "the start time stays";
  EXPECT_EQ(after.finished, clock_now());
  EXPECT_EQ(after.step, 19u) << "the engine's progress stays";
  EXPECT_EQ(after.created, (Timestamp{10, 0}));
}

TEST_F(QueueRunnerTest, TakesItsTurnAtTheRenderGate) {
  store(render("5", "QUEUED"));
  kivo_lib::generation::RenderGate gate;
  auto r = runner(succeed);
  r.gate = &gate;

  // While a network render holds the gate, nothing is marked; the runner goes on once it ends.
  auto network_render = gate.try_enter();
  ASSERT_TRUE(network_render);
  auto cycle = std::async(std::launch::async, [&] { return r.run_cycle(); });
  EXPECT_EQ(stored("5").status, "QUEUED");
  network_render.reset();
  EXPECT_EQ(cycle.get(), CycleEnd::Rendered);
  EXPECT_EQ(stored("5").status, "FINISHED");
  EXPECT_FALSE(gate.busy());

  // A closed gate (a restart) starts nothing; a restart that did not happen
  // opens it again and the render starts.
  store(render("6", "QUEUED"));
  gate.close_and_wait();
  EXPECT_EQ(r.run_cycle(), CycleEnd::GateClosed);
  EXPECT_EQ(stored("6").status, "QUEUED");
  gate.reopen();
  EXPECT_EQ(r.run_cycle(), CycleEnd::Rendered);
  EXPECT_EQ(stored("6").status, "FINISHED");
}

// The process's runner (the gate a restart closes) outlives a restart that
// did not happen: renders queued before and while the gate was closed render
// once it opens again; only the runtime's end stops it.
TEST_F(QueueRunnerTest, TheRunnerGoesOnWhenARestartReopensTheGate) {
  auto& gate = kivo_lib::generation::render_gate();
  store(render("7", "QUEUED", 1));
  gate.close_and_wait();
  std::atomic<int> rendered{0};
  std::thread loop([&] {
    run_queue(queue_, system_, runtime_,
              [&](RenderModelV3 r, std::optional<std::string>, std::optional<std::string>, const DbHandle&,
                  const std::optional<DbHandle>&) -> kivo::Result<std::string> {
                ++rendered;
                return *r.filename;
              });
  });
  const auto settled = [&](int count) {
    for (int i = 0; i < 20000 && rendered.load() < count; ++i) std::this_thread::sleep_for(1ms);
    return rendered.load() >= count;
  };
  // Several cycles find the gate closed (each waits on the clock first).
  for (int i = 0; i < 20000 && clock_.sleeps().size() < 6; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(clock_.sleeps().size(), 6u) << "the runner stopped at the closed gate";
  store(render("8", "QUEUED", 2));
  queue_wake().notify();
  EXPECT_EQ(rendered.load(), 0);
  EXPECT_EQ(stored("7").status, "QUEUED");
  gate.reopen();
  EXPECT_TRUE(settled(2)) << "the queued renders render once the gate opens again";
  for (int i = 0; i < 20000 && stored("8").status != "FINISHED"; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(stored("7").status, "FINISHED");
  EXPECT_EQ(stored("8").status, "FINISHED");
  runtime_.shutdown();
  loop.join();
}

TEST_F(QueueRunnerTest, FailureStoresErrorWithTheMessage) {
  store(render("5", "QUEUED"));
  auto r = runner([](const RenderModelV3&) -> kivo::Result<std::string> { return kivo::make_error("no weights"); });
  EXPECT_EQ(r.run_cycle(), CycleEnd::Rendered);
  auto after = stored("5");
  EXPECT_EQ(after.status, "ERROR");
  EXPECT_EQ(after.notes, "no weights");
  EXPECT_TRUE(after.finished);
  EXPECT_TRUE(after.started);
  // Not retried: the next cycle finds nothing.
  EXPECT_EQ(r.run_cycle(), CycleEnd::Idle);
  EXPECT_EQ(given_.size(), 1u);
}

TEST_F(QueueRunnerTest, CancelStoredDuringTheRenderIsKept) {
  for (std::string cancel : {"CANCEL", "CANCELED"}) {
    SCOPED_TRACE(cancel);
    store(render("5", "QUEUED"));
    auto r = runner([&](const RenderModelV3&) -> kivo::Result<std::string> {
      EXPECT_TRUE(dbq::update_render_with(queue_, "5", [&](RenderModelV3& s) { s.status = cancel; return true; }).ok());
      return std::string("/renders/5.png");
    });
    EXPECT_EQ(r.run_cycle(), CycleEnd::Rendered);
    auto after = stored("5");
    EXPECT_EQ(after.status, cancel);
    EXPECT_TRUE(after.finished);
  }
}

TEST_F(QueueRunnerTest, RenderDeletedDuringTheRenderStaysDeleted) {
  store(render("5", "QUEUED"));
  auto r = runner([&](const RenderModelV3&) -> kivo::Result<std::string> {
    EXPECT_TRUE(dbq::delete_render(queue_, "5").ok());
    return std::string("/renders/5.png");
  });
  EXPECT_EQ(r.run_cycle(), CycleEnd::Rendered);
  EXPECT_FALSE(dbq::get_render(queue_, "5").ok());
}

TEST_F(QueueRunnerTest, ARecordWithoutIdDoesNotBlockTheQueue) {
  // Stored under a key although the record itself lacks an id, oldest of all.
  queue_->write([&](kivo_core::db::Transaction& txn) {
    auto table = txn.open_table(dbq::kQueueTable);
    ASSERT_TRUE(table.ok());
    table->insert("0", dbq::Bincode::as_bytes(render(std::nullopt, "QUEUED")));
  });
  store(render("8", "QUEUED", 50));
  auto r = runner(succeed);
  EXPECT_EQ(r.run_cycle(), CycleEnd::Rendered);
  ASSERT_EQ(given_.size(), 1u);
  EXPECT_EQ(given_ids_[0], "8");
}

TEST_F(QueueRunnerTest, RendersRunOneAfterAnotherOldestFirst) {
  store(render("2", "QUEUED", 200));
  store(render("1", "PAUSED", 50));
  store(render("3", "RENDERING", 100));  // left over from an earlier run
  auto r = runner(succeed);
  EXPECT_EQ(r.run_cycle(), CycleEnd::Rendered);
  EXPECT_EQ(r.run_cycle(), CycleEnd::Rendered);
  EXPECT_EQ(r.run_cycle(), CycleEnd::Idle);
  ASSERT_EQ(given_ids_.size(), 2u);
  EXPECT_EQ(given_ids_[0], "3");
  EXPECT_EQ(given_ids_[1], "2");
  EXPECT_EQ(stored("1").status, "PAUSED") << "a paused render is not started";
}

TEST_F(QueueRunnerTest, StopsAtTheNextWaitOnShutdown) {
  runtime_.shutdown();
  auto r = runner(succeed);
  EXPECT_EQ(r.run_cycle(), CycleEnd::Stopped);
}

// The runner with the real dispatch: a fake SDXL engine and a fake ComfyUI.
TEST_F(QueueRunnerTest, QueueToDispatchToEngineAndBack) {
  kivo_test::FakeComfyUI comfy;
  auto settings = kivo_core::entities::KivoSettings::defaults();
  settings.comfy_url = comfy.base_url();
  kivo_core::db_system::update_kivo_settings(system_, settings);

  std::vector<std::string> status_during;
  generation::DispatchOptions options;
  options.engines.emplace();
  options.engines->sdxl = [&](const generation::OptionalDb& q, const RenderModelV3& r, const DbHandle& sys,
                              const generation::OptionalText& nr) -> kivo::Status {
    status_during.push_back(kivo_core::db_system::get_kivo_settings(sys)->status);
    status_during.push_back(dbq::get_render(*q, *r.id)->status);
    return {};
  };
  options.engines->flux = [](const generation::ArgsFluxCli&, const generation::OptionalDb&, const DbHandle&,
                             const generation::OptionalText&, const generation::OptionalText&) -> kivo::Status {
    return kivo::Error{"flux weights missing"};
  };

  store(render("1", "QUEUED", 1));
  RenderModelV3 flux = render("2", "QUEUED", 2);
  flux.pipeline = "FLUX_DEV";
  store(flux);

  QueueRunner r{queue_, system_, runtime_,
                [&](RenderModelV3 render, std::optional<std::string> id, std::optional<std::string> nr,
                    const DbHandle& sys, const std::optional<DbHandle>& q) {
                  return generation::run_generate(std::move(render), std::move(id), std::move(nr), sys, q, runtime_,
                                                  options);
                }};
  clock_.clear_sleeps();
  EXPECT_EQ(r.run_cycle(), CycleEnd::Rendered);
  EXPECT_EQ(r.run_cycle(), CycleEnd::Rendered);
  EXPECT_EQ(r.run_cycle(), CycleEnd::Idle);

  EXPECT_EQ(status_during, (std::vector<std::string>{"RENDERING", "RENDERING"}));
  EXPECT_EQ(stored("1").status, "FINISHED");
  auto failed = stored("2");
  EXPECT_EQ(failed.status, "ERROR");
  EXPECT_EQ(failed.notes, "flux weights missing");
  EXPECT_EQ(kivo_core::db_system::get_kivo_settings(system_)->status, "READY");

  std::vector<std::string> paths;
  for (const auto& req : comfy.journal()) paths.push_back(req.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/queue", "/free", "/queue", "/free"}));
  // Cycle wait, engine pause; cycle wait, engine pause; cycle wait, idle wait.
  EXPECT_EQ(clock_.sleeps(), (std::vector<Clock::Duration>{1s, 1s, 1s, 1s, 1s, 5s}));
}

// What a killed process left: its running render is rendered again; a stop
// asked of a started render that no engine carried out ends it CANCELED,
// with `finished` kept or set; the rest stays as it is.
TEST_F(QueueRunnerTest, ACancelNoEngineCarriesOutEndsCanceledAndALeftRenderRunsAgain) {
  struct Case {
    const char* id;
    const char* left;
    bool started;
    std::optional<Timestamp> finished;
    const char* after;
  };
  const Timestamp earlier{100, 0};
  const Case cases[] = {
      {"cancel", "CANCEL", true, std::nullopt, "CANCELED"},
      {"cancel-after-its-file", "CANCEL", true, earlier, "CANCELED"},
      {"cancel-never-started", "CANCEL", false, std::nullopt, "CANCEL"},
      {"canceled", "CANCELED", true, earlier, "CANCELED"},
      {"error", "ERROR", true, earlier, "ERROR"},
      {"finished", "FINISHED", true, earlier, "FINISHED"},
      {"paused", "PAUSED", false, std::nullopt, "PAUSED"},
      {"network", "NETWORK", false, std::nullopt, "NETWORK"},
  };
  for (const Case& c : cases) {
    RenderModelV3 r = render(c.id, c.left, 1);
    if (c.started) r.started = Timestamp{50, 0};
    r.finished = c.finished;
    store(r);
  }
  store(render("rendering", "RENDERING", 2));

  EXPECT_EQ(runner(succeed).run_cycle(), CycleEnd::Rendered);
  ASSERT_EQ(given_ids_, (std::vector<std::optional<std::string>>{"rendering"}));
  EXPECT_EQ(stored("rendering").status, "FINISHED");
  for (const Case& c : cases) {
    const RenderModelV3 after = stored(c.id);
    EXPECT_EQ(after.status, c.after) << c.id;
    if (c.finished) {
      EXPECT_EQ(after.finished, c.finished) << c.id;
    } else {
      EXPECT_EQ(after.finished.has_value(), std::string(c.after) == "CANCELED") << c.id;
    }
  }
}

// A cancel that arrives after the engine's last look is kept by the cycle
// that ran the render and settled by the next one.
TEST_F(QueueRunnerTest, ACancelKeptAfterTheRenderIsSettledByTheNextCycle) {
  store(render("5", "QUEUED"));
  auto r = runner([&](const RenderModelV3&) -> kivo::Result<std::string> {
    EXPECT_TRUE(dbq::update_render_with(queue_, "5", [](RenderModelV3& s) { s.status = "CANCEL"; return true; }).ok());
    return std::string("/renders/5.png");
  });
  EXPECT_EQ(r.run_cycle(), CycleEnd::Rendered);
  const auto finished = stored("5").finished;
  EXPECT_EQ(stored("5").status, "CANCEL");
  EXPECT_EQ(r.run_cycle(), CycleEnd::Idle);
  EXPECT_EQ(stored("5").status, "CANCELED");
  EXPECT_EQ(stored("5").finished, finished);
  EXPECT_EQ(given_.size(), 1u);
}

TEST_F(QueueRunnerTest, RunQueueServesUntilTheRuntimeStops) {
  store(render("1", "QUEUED"));
  auto task = runtime_.spawn([this] {
    run_queue(queue_, system_, runtime_,
              [](RenderModelV3 r, auto, auto, const DbHandle&, const auto&) -> kivo::Result<std::string> {
                return *r.filename;
              });
  });
  // Auto-advancing clock: cycles run back to back until the render is done.
  // The real-time bound only keeps a broken runner from hanging the test.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (stored("1").status != "FINISHED" && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(stored("1").status, "FINISHED");
  runtime_.shutdown();
  EXPECT_TRUE(task.join().ok());
}

}  // namespace
}  // namespace kivo_lib::queue
