// The runner starts an added render at once: the wake ends its waits, and
// no clock time has to pass. The clock here moves only when a test advances
// it, and a test can wait until the runner sleeps in a wait of a given
// length, so every step is an event.
#include "app/queue/queue_wake.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/handlers/generation.h"
#include "app/queue/queue_runner.h"
#include "core/db/db_queue.h"

namespace kivo_lib::queue {
namespace {

using namespace std::chrono_literals;
using kivo::runtime::Clock;
namespace dbq = kivo_core::db_queue;

// Safety net for a broken build only: a passing run never waits this long.
constexpr auto kPatience = 20s;

class SteppedClock final : public Clock {
 public:
  SteadyTime now() const override {
    std::lock_guard lock(mu_);
    return SteadyTime(elapsed_);
  }
  WallTime wall_now() const override {
    std::lock_guard lock(mu_);
    return WallTime(std::chrono::seconds(1704067200)) + std::chrono::duration_cast<WallTime::duration>(elapsed_);
  }
  bool sleep_for(Duration d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    if (stop.stop_requested()) return false;
    const Duration deadline = elapsed_ + d;
    sleeping_.push_back(d);
    changed_.notify_all();
    const bool reached = changed_.wait(lock, stop, [&] { return elapsed_ >= deadline; });
    sleeping_.erase(std::find(sleeping_.begin(), sleeping_.end(), d));
    changed_.notify_all();
    return reached;
  }
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    elapsed_ += d;
    changed_.notify_all();
  }
  // Blocks until a thread sleeps in a wait of length `d`.
  bool wait_for_sleep(Duration d) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return std::count(sleeping_.begin(), sleeping_.end(), d) > 0; });
  }
  Duration elapsed() const {
    std::lock_guard lock(mu_);
    return elapsed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  Duration elapsed_{0};
  std::vector<Duration> sleeping_;
};

class QueueWakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kivo-wake-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "renders");
    system_ = kivo_core::db::Database::open((dir_ / "system.db").string());
    queue_ = kivo_core::db::Database::open((dir_ / "queue.db").string());
  }
  void TearDown() override {
    system_.reset();
    queue_.reset();
    std::filesystem::remove_all(dir_);
  }

  RenderModelV3 queued(std::string id, std::string status = "QUEUED") {
    RenderModelV3 r;
    r.id = std::move(id);
    r.status = std::move(status);
    r.filename = (dir_ / "renders" / (*r.id + ".png")).string();
    return r;
  }

  std::filesystem::path dir_;
  DbHandle system_;
  DbHandle queue_;
};

TEST_F(QueueWakeTest, AnAddedRenderStartsWithoutWaitingForThePeriod) {
  enum class WakeAt { FirstWait, IdleWait, BeforeAnyWait };
  struct Case {
    const char* name;
    WakeAt at;
    Clock::Duration advanced;  // clock time the test itself lets pass
  } cases[] = {
      {"during the wait before the queue is read", WakeAt::FirstWait, 0s},
      {"during the wait after an idle read", WakeAt::IdleWait, 1s},
      {"while the runner is busy, before it waits", WakeAt::BeforeAnyWait, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SteppedClock clock;
    kivo::runtime::Runtime runtime{kivo::runtime::RuntimeOptions{.worker_threads = 1, .clock = &clock}};
    QueueWake wake;
    ASSERT_TRUE(dbq::update_render(queue_, queued("done-" + std::string(c.name), "FINISHED")).ok());

    std::promise<std::string> picked;
    QueueRunner runner{queue_, system_, runtime,
                       [&](RenderModelV3 r, std::optional<std::string>, std::optional<std::string>, const DbHandle&,
                           const std::optional<DbHandle>&) -> kivo::Result<std::string> {
                         picked.set_value(*r.id);
                         return *r.filename;
                       }};
    runner.wake = &wake;
    const std::string id = std::string("new-") + std::to_string(static_cast<int>(c.at));

    if (c.at == WakeAt::BeforeAnyWait) {
      ASSERT_TRUE(dbq::update_render(queue_, queued(id)).ok());
      wake.notify();
    }
    std::thread loop([&] {
      while (runner.run_cycle() != CycleEnd::Stopped) {
      }
    });
    bool reached = true;
    if (c.at == WakeAt::FirstWait) {
      reached = clock.wait_for_sleep(1s);
      EXPECT_TRUE(dbq::update_render(queue_, queued(id)).ok());
      wake.notify();
    }
    if (c.at == WakeAt::IdleWait) {
      reached = clock.wait_for_sleep(1s);
      clock.advance(1s);
      reached = reached && clock.wait_for_sleep(5s);
      EXPECT_TRUE(dbq::update_render(queue_, queued(id)).ok());
      wake.notify();
    }

    auto started = picked.get_future();
    const bool ready = started.wait_for(kPatience) == std::future_status::ready;
    const Clock::Duration waited = clock.elapsed();
    runtime.shutdown();
    loop.join();
    EXPECT_TRUE(reached) << "the runner never slept";
    ASSERT_TRUE(ready) << "the added render was not started";
    EXPECT_EQ(started.get(), id);
    EXPECT_EQ(waited, c.advanced) << "the runner waited for its clock";
    ASSERT_TRUE(dbq::delete_render(queue_, id).ok());
  }
}

TEST_F(QueueWakeTest, AWakeBeforeTheReadIsNotCarriedPastIt) {
  // The read after clear() sees every render stored so far, so a later wait
  // is the full period again (a stale wake would spin the runner).
  SteppedClock clock;
  kivo::runtime::Runtime runtime{kivo::runtime::RuntimeOptions{.worker_threads = 1, .clock = &clock}};
  QueueWake wake;
  wake.notify();
  EXPECT_TRUE(wake.wait(runtime, 5s)) << "a pending wake ends the wait at once";
  wake.clear();
  std::thread sleeper([&] { EXPECT_FALSE(wake.wait(runtime, 5s)); });
  ASSERT_TRUE(clock.wait_for_sleep(5s));
  runtime.shutdown();
  sleeper.join();
}

TEST_F(QueueWakeTest, TheGenerateCommandWakesTheRunner) {
  SteppedClock clock;
  kivo::runtime::Runtime runtime{kivo::runtime::RuntimeOptions{.worker_threads = 1, .clock = &clock}};
  queue_wake().clear();
  handlers::generation::AddRenderOptions options;
  options.app_folder = dir_.string() + "/";
  auto added = handlers::generation::add_render(queue_, queued("1"), options);
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_TRUE(queue_wake().wait(runtime, 5s));
  EXPECT_EQ(clock.elapsed(), 0s);
  queue_wake().clear();
  runtime.shutdown();
}

}  // namespace
}  // namespace kivo_lib::queue
