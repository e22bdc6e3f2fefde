// KIVO's side of the picture workers (app/pictures/picture_worker.h): a few
// worker processes kept ready, each given one picture command at a time. A
// worker that crashes, passes its memory cap or its time, answers what
// cannot be read, or whose caller has gone is ended and replaced; the
// command then answers a clear error naming the picture. KIVO's own process
// never decodes a picture: what comes back is a size, an error text, or an
// output KIVO opened itself.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "app/files/beneath_path.h"
#include "app/pictures/picture_worker_messages.h"
#include "platform/result.h"

namespace kivo_lib::pictures {

struct PictureWorkerOptions {
  std::string program;  // the worker program
  // The workers for any picture; one more is kept for small ones.
  size_t workers = 2;
  uint64_t memory_bytes = 0;  // each worker's data cap (the kept one's is smaller)
  std::chrono::seconds time_bound{600};  // a tool's
  std::chrono::seconds size_bound{60};   // a picture's size, a render's source
  std::chrono::seconds small_bound{15};  // a small picture on the kept worker
};

// The program beside KIVO's (or KIVO_PICTURE_WORKER); the number from the
// cores (2 to 4); their caps together, the kept worker's included, within
// half of the memory; KIVO_PICTURE_MEMORY_MIB, KIVO_PICTURE_SECONDS and
// KIVO_PICTURE_SIZE_SECONDS change the cap, a tool's time bound and a size
// read's (a small picture's too).
PictureWorkerOptions default_picture_worker_options();

// The data cap of the worker kept for small pictures.
inline constexpr uint64_t kSmallPictureWorkerBytes = uint64_t{512} << 20;

class PictureWorkers {
 public:
  explicit PictureWorkers(PictureWorkerOptions options);
  // Waits for the commands under way, then ends every worker.
  ~PictureWorkers();
  PictureWorkers(const PictureWorkers&) = delete;
  PictureWorkers& operator=(const PictureWorkers&) = delete;

  const PictureWorkerOptions& options() const { return options_; }

  // Starts every worker that is not running, so the first commands find
  // them ready.
  void start_ready();

  // Runs the request in a worker with the picture's descriptor (and the
  // output's, -1 for none: a memfd made with sealing allowed, sealed once the
  // worker answered, so nothing it does afterwards changes it), waiting for
  // a free worker first; a small picture's size also takes the kept worker.
  // The worker's answer, or an error when it could not give one; "stopped:
  // the caller has gone" once `stop` is asked. A worker that answered
  // anything but a clean success is replaced.
  kivo::Result<PictureAnswer> run(const PictureRequest& request, int picture, int output, std::stop_token stop = {});

  // The process ids of the running workers (tests).
  std::vector<pid_t> running() const;

 private:
  struct Worker {
    // Read by running() while its user changes it.
    std::atomic<pid_t> pid{0};
    files::UniqueFd socket;
    files::UniqueFd lifeline;  // our end; the worker ends when it closes
    uint32_t jobs = 0;
    bool busy = false;
    bool kept_for_small = false;
    uint64_t cap_now = 0;  // the data cap of its command under way
  };

  kivo::Status start(Worker& worker);
  uint64_t cap_of(const Worker& worker) const;
  // Ends the worker and says how it ended.
  std::string end(Worker& worker);
  void retire_if_grown(Worker& worker);
  kivo::Result<PictureAnswer> exchange(Worker& worker, const PictureRequest& request, int picture, int output,
                                       std::chrono::seconds bound, const std::stop_token& stop);

  PictureWorkerOptions options_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Worker> workers_;
};

// The process-wide workers, made on first use from the options configured
// (default_picture_worker_options when none were). Never destroyed: a
// command may be under way as the process ends, and the workers end with
// it through their lifelines.
PictureWorkers& picture_workers();
// Before the first picture_workers() call.
void configure_picture_workers(PictureWorkerOptions options);

}  // namespace kivo_lib::pictures

namespace kivo_core::files {
struct RgbImage;
}

namespace kivo_lib::pictures {

// A picture file's 8-bit RGB pixels as the renders read their sources,
// decoded in a picture worker and handed back through memory KIVO made.
kivo::Result<kivo_core::files::RgbImage> decode_picture_in_worker(const std::string& path);

// Sends every decoding of a picture file in this process to the workers
// (kivo_core::files::set_picture_file_decoder) and, when `start_now`,
// starts them, so the first picture finds them ready.
void use_picture_workers(bool start_now);

}  // namespace kivo_lib::pictures
