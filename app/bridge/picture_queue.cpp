#include "app/bridge/picture_queue.h"

#include <algorithm>
#include <utility>

namespace kivo_lib::bridge {

PictureQueue::PictureQueue(Bounds bounds) : bounds_(bounds) {}

PictureQueue::~PictureQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool PictureQueue::post(std::function<void()>& job, PictureLane lane, size_t bytes) {
  {
    std::lock_guard lock(mu_);
    const size_t at = lane == PictureLane::Quick ? 0 : 1;
    if (waiting_count_[at] >= bounds_.most_waiting || waiting_bytes_[at] + bytes > bounds_.most_waiting_bytes) {
      return false;
    }
    waiting_.push_back(Waiting{std::move(job), lane, bytes});
    ++waiting_count_[at];
    waiting_bytes_[at] += bytes;
    if (idle_ == 0 && threads_.size() < std::max<size_t>(1, bounds_.runners)) {
      threads_.emplace_back([this] { run(); });
    }
  }
  changed_.notify_all();
  return true;
}

void PictureQueue::run() {
  const size_t runners = std::max<size_t>(1, bounds_.runners);
  // One thread alone runs everything; otherwise the long ones leave one.
  const size_t most_long = runners == 1 ? 1 : runners - 1;
  std::unique_lock lock(mu_);
  while (true) {
    auto next = waiting_.end();
    ++idle_;
    changed_.wait(lock, [&] {
      next = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) {
        return w.lane == PictureLane::Quick || running_long_ < most_long;
      });
      return next != waiting_.end() || (stopping_ && waiting_.empty());
    });
    --idle_;
    if (next == waiting_.end()) return;
    Waiting taken = std::move(*next);
    waiting_.erase(next);
    const bool is_long = taken.lane == PictureLane::Long;
    --waiting_count_[is_long ? 1 : 0];
    waiting_bytes_[is_long ? 1 : 0] -= taken.bytes;
    if (is_long) ++running_long_;
    lock.unlock();
    taken.job();
    taken.job = nullptr;
    lock.lock();
    if (is_long) --running_long_;
    // A long one's end may let another long one run.
    changed_.notify_all();
  }
}

}  // namespace kivo_lib::bridge
