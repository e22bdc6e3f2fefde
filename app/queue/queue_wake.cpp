#include "app/queue/queue_wake.h"

namespace kivo_lib::queue {

void QueueWake::notify() {
  std::lock_guard lock(mu_);
  pending_ = true;
  if (waiting_) waiting_->request_stop();
}

void QueueWake::clear() {
  std::lock_guard lock(mu_);
  pending_ = false;
}

bool QueueWake::wait(kivo::runtime::Runtime& runtime, kivo::runtime::Clock::Duration d) {
  // The clock's wait ends on one stop token: this wait's own, which both a
  // notify() and the runtime's shutdown request.
  std::stop_source interrupt;
  {
    std::lock_guard lock(mu_);
    if (pending_) return !runtime.stopping();
    waiting_ = &interrupt;
  }
  {
    std::stop_callback on_shutdown(runtime.stop_token(), [&] { interrupt.request_stop(); });
    runtime.clock().sleep_for(d, interrupt.get_token());
  }
  std::lock_guard lock(mu_);
  waiting_ = nullptr;
  return !runtime.stopping();
}

QueueWake& queue_wake() {
  static QueueWake wake;
  return wake;
}

}  // namespace kivo_lib::queue
