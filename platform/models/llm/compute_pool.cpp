#include "platform/models/llm/compute_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <immintrin.h>

#include <bit>
#include <chrono>
#include <climits>

namespace kivo::llm {
namespace {

constexpr uint64_t kClosed = uint64_t{1} << 31;
constexpr uint64_t kActive = kClosed - 1;

uint32_t* word(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }
// The low half of the job state (closed flag and worker count).
uint32_t* low_word(std::atomic<uint64_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

// Sleeps while *addr still holds `expected`; spurious wake-ups are fine,
// every caller re-checks in a loop.
void futex_wait(uint32_t* addr, uint32_t expected) {
  syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(uint32_t* addr, int count) { syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0); }

// Between the ops of one token the next job comes within microseconds;
// a futex sleep and wake costs about as much again on each side. So a
// waiter first spins this long, then sleeps: an idle pool burns no core
// beyond this.
constexpr auto kSpin = std::chrono::microseconds(50);

// Spins until pred() holds or kSpin has passed; whether it holds.
template <class Pred>
bool spin_until(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (pred()) return true;
      _mm_pause();
    }
    if (std::chrono::steady_clock::now() >= deadline) return pred();
  }
}

}  // namespace

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t) && std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::endian::native == std::endian::little, "the futex word is the job state's low half");

size_t ComputePool::default_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

ComputePool::ComputePool(size_t threads) {
  if (threads == 0) threads = default_threads();
  workers_.reserve(threads - 1);
  for (size_t i = 1; i < threads; ++i) workers_.emplace_back([this] { worker_loop(); });
}

ComputePool::~ComputePool() {
  stopping_.store(true, std::memory_order_release);
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  futex_wake(word(epoch_), INT_MAX);
  for (auto& t : workers_) t.join();
}

void ComputePool::take_items() {
  for (size_t item = next_item_.fetch_add(1, std::memory_order_relaxed); item < items_;
       item = next_item_.fetch_add(1, std::memory_order_relaxed)) {
    job_fn_(job_arg_, item);
  }
}

void ComputePool::run_erased(JobFn fn, void* arg, size_t items) {
  if (workers_.empty() || items == 1) {
    for (size_t i = 0; i < items; ++i) fn(arg, i);
    return;
  }
  job_fn_ = fn;
  job_arg_ = arg;
  items_ = items;
  next_item_.store(0, std::memory_order_relaxed);
  const uint32_t epoch = ++jobs_started_;
  // The release publishes the job to the workers that join it.
  state_.store(static_cast<uint64_t>(epoch) << 32, std::memory_order_release);
  // Sleepers are counted after the bump (both sequentially consistent): a
  // worker either is counted here or sees the new epoch in its futex wait,
  // so the wake syscall is skipped while all still spin.
  epoch_.store(epoch, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) > 0) futex_wake(word(epoch_), INT_MAX);
  take_items();
  // Every item is taken; close the job and wait for the workers inside it.
  uint64_t s = state_.fetch_or(kClosed, std::memory_order_acq_rel) | kClosed;
  if ((s & kActive) == 0) return;
  if (spin_until([&] { return (state_.load(std::memory_order_acquire) & kActive) == 0; })) return;
  for (;;) {
    s = state_.load(std::memory_order_acquire);
    if ((s & kActive) == 0) return;
    futex_wait(low_word(state_), static_cast<uint32_t>(s));
  }
}

void ComputePool::worker_loop() {
  uint32_t seen = 0;
  for (;;) {
    if (epoch_.load(std::memory_order_acquire) == seen) {
      spin_until([&] { return epoch_.load(std::memory_order_acquire) != seen; });
    }
    uint32_t now = epoch_.load(std::memory_order_acquire);
    while (now == seen) {
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      futex_wait(word(epoch_), seen);
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
      now = epoch_.load(std::memory_order_acquire);
    }
    seen = now;
    if (stopping_.load(std::memory_order_acquire)) return;
    // Join the job of this epoch if it is still open.
    uint64_t s = state_.load(std::memory_order_acquire);
    bool joined = false;
    while ((s >> 32) == now && (s & kClosed) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        joined = true;
        break;
      }
    }
    if (!joined) continue;
    take_items();
    s = state_.fetch_sub(1, std::memory_order_acq_rel);
    if ((s & kClosed) != 0 && (s & kActive) == 1) futex_wake(low_word(state_), 1);
  }
}

}  // namespace kivo::llm
