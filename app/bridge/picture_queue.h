// Picture commands wait here, on threads of their own: a command waiting
// holds no worker of the bridge, so however many wait, the rest of the
// interface is answered as before. Long ones (the tools) run in the order
// they came, at most one fewer at once than there are picture workers, so
// they never take the last worker. A picture's size (the quick lane) never
// waits behind them for a thread: each starts at once on a thread of its
// own and waits for a worker inside the picture workers, which keep a way
// through for small pictures. Each lane is bounded in number (long: those
// waiting; quick: those not yet ended) and in the bytes of their arguments:
// past either, a command is refused at once, and long ones never fill the
// room of a picture's size.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "app/commands/command_table.h"

namespace kivo_lib::bridge {

using kivo_lib::commands::PictureLane;

// What a command refused for the bound answers (429, as any "busy").
inline constexpr const char* kPictureQueueFullText =
    "KIVO is busy: too many picture commands are waiting; try again in a moment";

class PictureQueue {
 public:
  struct Bounds {
    // Picture workers: long ones run on one fewer (one, when there is one).
    size_t runners = 2;
    size_t most_waiting = 64;
    size_t most_waiting_bytes = size_t{32} << 20;
  };
  explicit PictureQueue(Bounds bounds);
  // Runs what is queued, then joins.
  ~PictureQueue();
  PictureQueue(const PictureQueue&) = delete;
  PictureQueue& operator=(const PictureQueue&) = delete;

  // Queues `job`, whose arguments take `bytes`; false, and `job` untouched,
  // when the bounds are reached (or no thread could be had).
  bool post(std::function<void()>& job, PictureLane lane, size_t bytes);

  // What each lane holds against its bound now: long ones waiting, quick
  // ones not yet ended.
  struct Held {
    size_t long_waiting = 0;
    size_t quick = 0;
  };
  Held held() const;

 private:
  struct Waiting {
    std::function<void()> job;
    size_t bytes;
  };
  struct QuickRun {
    std::thread thread;
    bool ended = false;
  };

  bool post_long(std::function<void()>& job, size_t bytes);
  bool post_quick(std::function<void()>& job, size_t bytes);
  void run_long();
  void run_quick(std::list<QuickRun>::iterator run);
  // Takes the quick threads that have ended out of quick_ (mu_ held).
  std::list<QuickRun> take_ended_quick();

  const Bounds bounds_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Waiting> waiting_long_;
  size_t waiting_long_bytes_ = 0;
  bool stopping_ = false;
  // Started as long ones come, up to one fewer than the runners.
  std::vector<std::thread> long_threads_;
  size_t idle_long_ = 0;
  // Quick ones each start at once: on an idle thread, or on one made for it;
  // threads idle for long end. Counted from posted until their job ended.
  std::condition_variable quick_changed_;
  std::deque<Waiting> waiting_quick_;
  std::list<QuickRun> quick_;
  size_t idle_quick_ = 0;
  size_t quick_count_ = 0;
  size_t quick_bytes_ = 0;
};

}  // namespace kivo_lib::bridge
