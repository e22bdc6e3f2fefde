// QueueWake: tells the queue runner that a render was added, so an idle
// runner starts it at once instead of at the end of its period. A wake that
// arrives while the runner is busy is kept until it next reads the queue;
// the periodic read stays as the fallback.
#pragma once

#include <mutex>
#include <stop_token>

#include "platform/runtime/runtime.h"

namespace kivo_lib::queue {

class QueueWake {
 public:
  // A render was stored: ends the runner's current wait, or its next one.
  void notify();

  // Called just before the runner reads the queue: what it reads now
  // includes every render notified so far.
  void clear();

  // Waits `d` on the runtime's clock; ends early once notify() has been
  // called since the last clear(). False when the runtime stops.
  bool wait(kivo::runtime::Runtime& runtime, kivo::runtime::Clock::Duration d);

 private:
  std::mutex mu_;
  bool pending_ = false;
  std::stop_source* waiting_ = nullptr;
};

// The process's wake, signalled by the generate command.
QueueWake& queue_wake();

}  // namespace kivo_lib::queue
