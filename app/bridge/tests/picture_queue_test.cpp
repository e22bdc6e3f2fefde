// The picture commands' queue: long ones run in turn on one fewer runner
// than there are picture workers; a picture's size starts at once on a
// thread of its own, whatever runs or waits; each lane is bounded in number
// and bytes (long: those waiting; quick: those not yet ended), past which a
// command is refused and left with its caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/bridge/picture_queue.h"

namespace kivo_lib::bridge {
namespace {

using namespace std::chrono_literals;

// Jobs that wait until let go, counting those that began.
struct Gate {
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
  int began = 0;

  std::function<void()> job() {
    return [this] {
      std::unique_lock lock(mu);
      ++began;
      changed.notify_all();
      changed.wait(lock, [this] { return open; });
    };
  }
  // Within a hang's bound, not a speed's.
  bool wait_for_began(int count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 60s, [&] { return began == count; });
  }
  void let_go() {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
};

// Lets the gate go as it leaves its scope, a failed assertion's return
// included, before the queue it is declared after joins its jobs.
struct LetGo {
  Gate& gate;
  ~LetGo() { gate.let_go(); }
};

// Posts a quick job until the queue takes it: a quick one's room comes back
// once an earlier one has ended (within a hang's bound).
bool post_once_room(PictureQueue& queue, const std::function<void()>& job, size_t bytes) {
  const auto bound = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < bound) {
    auto copy = job;
    if (queue.post(copy, PictureLane::Quick, bytes)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(PictureQueue, LongOnesRunInTurnOnOneRunnerFewerAndWaitBounded) {
  Gate gate;
  std::atomic<int> quick_done{0};
  {
    PictureQueue queue(PictureQueue::Bounds{.runners = 3, .most_waiting = 4, .most_waiting_bytes = 100});
    const LetGo let_go{gate};
    // Two long ones run, posted back to back; the next four wait; a fifth is refused, untouched.
    for (int i = 0; i < 6; ++i) {
      auto job = gate.job();
      ASSERT_TRUE(queue.post(job, PictureLane::Long, 10)) << i;
      if (i == 1) ASSERT_TRUE(gate.wait_for_began(2));
    }
    auto refused = gate.job();
    EXPECT_FALSE(queue.post(refused, PictureLane::Long, 10));
    EXPECT_TRUE(static_cast<bool>(refused)) << "a refused job stays with its caller";

    // A picture's size runs beside them, however many long ones wait.
    std::mutex mu;
    std::condition_variable done;
    for (int i = 0; i < 8; ++i) {
      std::function<void()> quick = [&] {
        std::lock_guard lock(mu);
        ++quick_done;
        done.notify_all();
      };
      ASSERT_TRUE(post_once_room(queue, quick, 10));
      std::unique_lock lock(mu);
      ASSERT_TRUE(done.wait_for(lock, 60s, [&] { return quick_done == i + 1; }));
    }
    // The bytes of a lane's waiting arguments are bounded too.
    std::function<void()> large = [] {};
    EXPECT_FALSE(queue.post(large, PictureLane::Long, 1));
    EXPECT_EQ(gate.began, 2) << "a third long one ran";
  }
  EXPECT_EQ(gate.began, 6);
  EXPECT_EQ(quick_done, 8);
}

// Quick ones never wait for a runner: each starts at once, beside long ones
// and other quick ones still running; those not ended are bounded.
TEST(PictureQueue, AQuickOneStartsAtOnceWhateverRuns) {
  struct Case {
    const char* what;
    size_t runners;
    int long_ones;  // held before the quick ones come
  };
  for (const Case& k : {Case{"one runner, taken by a long one", 1, 1}, Case{"two runners, one long one", 2, 1},
                        Case{"three runners, two long ones", 3, 2}}) {
    Gate gate;
    PictureQueue queue(PictureQueue::Bounds{.runners = k.runners, .most_waiting = 3, .most_waiting_bytes = 100});
    const LetGo let_go{gate};
    for (int i = 0; i < k.long_ones; ++i) {
      auto job = gate.job();
      ASSERT_TRUE(queue.post(job, PictureLane::Long, 0)) << k.what;
    }
    ASSERT_TRUE(gate.wait_for_began(k.long_ones)) << k.what;
    for (int i = 0; i < 3; ++i) {
      auto job = gate.job();
      ASSERT_TRUE(queue.post(job, PictureLane::Quick, 10)) << k.what;
      ASSERT_TRUE(gate.wait_for_began(k.long_ones + i + 1)) << k.what << ": quick one " << i << " waited";
    }
    auto refused = gate.job();
    EXPECT_FALSE(queue.post(refused, PictureLane::Quick, 10)) << k.what << ": a fourth quick one not ended";
    EXPECT_TRUE(static_cast<bool>(refused)) << k.what;
    auto waiting_long = gate.job();
    EXPECT_TRUE(queue.post(waiting_long, PictureLane::Long, 0)) << k.what << ": the long lane has its own room";
    gate.let_go();
    // Their room comes back as they end.
    EXPECT_TRUE(post_once_room(queue, [] {}, 10)) << k.what;
  }
}

TEST(PictureQueue, ABoundOfBytesRefusesWhatWouldPassIt) {
  Gate gate;
  PictureQueue queue(PictureQueue::Bounds{.runners = 2, .most_waiting = 64, .most_waiting_bytes = 100});
  const LetGo let_go{gate};
  auto held = gate.job();
  ASSERT_TRUE(queue.post(held, PictureLane::Long, 0));
  ASSERT_TRUE(gate.wait_for_began(1));
  auto first = gate.job(), second = gate.job();
  EXPECT_TRUE(queue.post(first, PictureLane::Long, 60));
  EXPECT_FALSE(queue.post(second, PictureLane::Long, 60)) << "120 bytes waiting past a bound of 100";
  auto quick = gate.job(), next_quick = gate.job();
  EXPECT_TRUE(queue.post(quick, PictureLane::Quick, 60)) << "the other lane has its own room";
  ASSERT_TRUE(gate.wait_for_began(2));
  EXPECT_FALSE(queue.post(next_quick, PictureLane::Quick, 60)) << "a running quick one's bytes still count";
}

}  // namespace
}  // namespace kivo_lib::bridge
