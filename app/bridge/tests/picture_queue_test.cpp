// The picture commands' queue: as many run at once as it has runners, the
// long ones leave the last runner to a picture's size, and each lane's
// waiting commands are bounded in number and bytes, past which a command is
// refused and left with its caller.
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

TEST(PictureQueue, LongOnesLeaveARunnerAndEachLaneIsBounded) {
  Gate gate;
  std::atomic<int> quick_done{0};
  {
    PictureQueue queue(PictureQueue::Bounds{.runners = 3, .most_waiting = 4, .most_waiting_bytes = 100});
    const LetGo let_go{gate};
    // Two long ones run; the next four wait; a fifth is refused, untouched.
    for (int i = 0; i < 6; ++i) {
      auto job = gate.job();
      ASSERT_TRUE(queue.post(job, PictureLane::Long, 10)) << i;
      if (i == 1) ASSERT_TRUE(gate.wait_for_began(2));
    }
    auto refused = gate.job();
    EXPECT_FALSE(queue.post(refused, PictureLane::Long, 10));
    EXPECT_TRUE(static_cast<bool>(refused)) << "a refused job stays with its caller";

    // A picture's size runs on the runner left over, however many long ones wait.
    std::mutex mu;
    std::condition_variable done;
    for (int i = 0; i < 8; ++i) {
      std::function<void()> quick = [&] {
        std::lock_guard lock(mu);
        ++quick_done;
        done.notify_all();
      };
      ASSERT_TRUE(queue.post(quick, PictureLane::Quick, 10));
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
  auto quick = gate.job();
  EXPECT_TRUE(queue.post(quick, PictureLane::Quick, 60)) << "the other lane has its own room";
}

}  // namespace
}  // namespace kivo_lib::bridge
