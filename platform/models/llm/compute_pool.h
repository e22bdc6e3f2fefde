// A pool of threads for one generation: the caller and size() - 1 workers
// share each job's items, taking them one at a time from a common counter,
// and the caller returns once all are done. A worker that is late (the
// machine busy, the thread not yet scheduled) simply finds no items left:
// no job waits for a thread that never started on it. Between jobs the
// workers spin briefly (the next op of a token follows within
// microseconds), then sleep on a futex, so an idle pool burns no core; no
// OpenMP, no thread per operation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace kivo::llm {

class ComputePool {
 public:
  // `threads` counts the caller; 0 means one per core.
  explicit ComputePool(size_t threads = 0);
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  size_t size() const { return workers_.size() + 1; }

  // fn(item) once for every item in [0, items), on whichever threads take
  // them. One job at a time: not reentrant, called from one thread.
  template <class F>
  void for_items(size_t items, F&& fn) {
    if (items == 0) return;
    struct Thunk {
      static void call(void* f, size_t item) { (*static_cast<F*>(f))(item); }
    };
    run_erased(&Thunk::call, static_cast<void*>(&fn), items);
  }

  // fn(index, count) once for every index in [0, size()), count = size().
  template <class F>
  void run(F&& fn) {
    const size_t count = size();
    for_items(count, [&](size_t index) { fn(index, count); });
  }

  // fn(begin, end) over contiguous parts of [0, n), each a multiple of
  // `grain` except the last; a few parts per thread, so a slow thread
  // leaves its share to the others.
  template <class F>
  void parallel_for(size_t n, size_t grain, F&& fn) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    const size_t blocks = (n + grain - 1) / grain;
    const size_t parts = blocks < 4 * size() ? blocks : 4 * size();
    if (parts <= 1 || size() == 1) {
      fn(size_t{0}, n);
      return;
    }
    for_items(parts, [&](size_t part) {
      const size_t first = blocks * part / parts * grain;
      const size_t last = part + 1 == parts ? n : blocks * (part + 1) / parts * grain;
      if (first < last) fn(first, last);
    });
  }

  static size_t default_threads();

 private:
  using JobFn = void (*)(void*, size_t);
  void run_erased(JobFn fn, void* arg, size_t items);
  void take_items();
  void worker_loop();

  std::vector<std::thread> workers_;
  JobFn job_fn_ = nullptr;
  void* job_arg_ = nullptr;
  size_t items_ = 0;
  std::atomic<size_t> next_item_{0};
  uint32_t jobs_started_ = 0;  // the caller's count
  // Bumped per job; workers sleep on it.
  std::atomic<uint32_t> epoch_{0};
  // The job's epoch (high 32 bits), a closed flag and the number of workers
  // inside it (low 32 bits, a futex word the caller sleeps on). A worker
  // joins only an open job of the epoch it saw.
  std::atomic<uint64_t> state_{0};
  std::atomic<uint32_t> sleepers_{0};  // workers in (or about to enter) a futex wait
  std::atomic<bool> stopping_{false};
};

}  // namespace kivo::llm
