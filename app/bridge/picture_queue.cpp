#include "app/bridge/picture_queue.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace kivo_lib::bridge {

PictureQueue::PictureQueue(Bounds bounds) : bounds_(bounds) {}

PictureQueue::~PictureQueue() {
  std::list<QuickRun> quick;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  quick_changed_.notify_all();
  for (std::thread& thread : long_threads_) {
    if (thread.joinable()) thread.join();
  }
  {
    std::lock_guard lock(mu_);
    quick.swap(quick_);
  }
  for (QuickRun& run : quick) {
    if (run.thread.joinable()) run.thread.join();
  }
}

bool PictureQueue::post(std::function<void()>& job, PictureLane lane, size_t bytes) {
  return lane == PictureLane::Quick ? post_quick(job, bytes) : post_long(job, bytes);
}

bool PictureQueue::post_long(std::function<void()>& job, size_t bytes) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || waiting_long_.size() >= bounds_.most_waiting ||
        waiting_long_bytes_ + bytes > bounds_.most_waiting_bytes) {
      return false;
    }
    const size_t runners = std::max<size_t>(1, bounds_.runners);
    // One runner alone runs everything; otherwise the long ones leave one.
    const size_t most_long = runners == 1 ? 1 : runners - 1;
    // An idle runner may not have woken for the last one posted yet.
    if (waiting_long_.size() + 1 > idle_long_ && long_threads_.size() < most_long) {
      try {
        long_threads_.emplace_back([this] { run_long(); });
      } catch (const std::system_error&) {
        if (long_threads_.empty()) return false;  // nothing would ever run it
      }
    }
    waiting_long_.push_back(Waiting{std::move(job), bytes});
    waiting_long_bytes_ += bytes;
  }
  changed_.notify_all();
  return true;
}

bool PictureQueue::post_quick(std::function<void()>& job, size_t bytes) {
  std::list<QuickRun> ended;
  bool posted = false;
  {
    std::lock_guard lock(mu_);
    ended = take_ended_quick();
    if (!stopping_ && quick_count_ < bounds_.most_waiting && quick_bytes_ + bytes <= bounds_.most_waiting_bytes) {
      waiting_quick_.push_back(Waiting{std::move(job), bytes});
      ++quick_count_;
      quick_bytes_ += bytes;
      posted = true;
      // A thread for each not yet taken, an idle one if it can: a thread
      // made for each took a noticeable part of a small picture's answer.
      if (idle_quick_ < waiting_quick_.size()) {
        const auto run = quick_.emplace(quick_.end());
        try {
          run->thread = std::thread([this, run] { run_quick(run); });
        } catch (const std::system_error&) {
          quick_.erase(run);
          // Taken by a thread already there, or by none.
          if (quick_.empty()) {
            job = std::move(waiting_quick_.back().job);
            waiting_quick_.pop_back();
            --quick_count_;
            quick_bytes_ -= bytes;
            posted = false;
          }
        }
      }
    }
  }
  if (posted) quick_changed_.notify_one();
  // Joined off the lock: each has ended or is about to.
  for (QuickRun& run : ended) run.thread.join();
  return posted;
}

void PictureQueue::run_quick(std::list<QuickRun>::iterator run) {
  // An idle thread waits a while for the next one, then ends.
  constexpr auto kIdleFor = std::chrono::seconds(30);
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_quick_;
    quick_changed_.wait_for(lock, kIdleFor, [&] { return !waiting_quick_.empty() || stopping_; });
    --idle_quick_;
    if (waiting_quick_.empty()) {
      run->ended = true;
      return;
    }
    Waiting taken = std::move(waiting_quick_.front());
    waiting_quick_.pop_front();
    lock.unlock();
    taken.job();
    taken.job = nullptr;
    lock.lock();
    --quick_count_;
    quick_bytes_ -= taken.bytes;
  }
}

PictureQueue::Held PictureQueue::held() const {
  std::lock_guard lock(mu_);
  return Held{waiting_long_.size(), quick_count_};
}

std::list<PictureQueue::QuickRun> PictureQueue::take_ended_quick() {
  std::list<QuickRun> ended;
  for (auto it = quick_.begin(); it != quick_.end();) {
    const auto next = std::next(it);
    if (it->ended) ended.splice(ended.end(), quick_, it);
    it = next;
  }
  return ended;
}

void PictureQueue::run_long() {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_long_;
    changed_.wait(lock, [&] { return !waiting_long_.empty() || stopping_; });
    --idle_long_;
    if (waiting_long_.empty()) return;
    Waiting taken = std::move(waiting_long_.front());
    waiting_long_.pop_front();
    waiting_long_bytes_ -= taken.bytes;
    lock.unlock();
    taken.job();
    taken.job = nullptr;
    lock.lock();
  }
}

}  // namespace kivo_lib::bridge
