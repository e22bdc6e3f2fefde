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
  size_t workers = 2;
  uint64_t memory_bytes = 0;  // each worker's data cap
  std::chrono::seconds time_bound{600};
  std::string temp_folder;  // the workers' TMPDIR; empty: KIVO's own
};

// The program beside KIVO's (or KIVO_PICTURE_WORKER); the number from the
// cores and the memory (2 to 4, their caps together within three quarters
// of the memory); KIVO_PICTURE_MEMORY_MIB and KIVO_PICTURE_SECONDS change
// the cap and the time bound.
PictureWorkerOptions default_picture_worker_options();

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
  // output's, -1 for none), waiting for a free worker first. The worker's
  // answer, or an error when it could not give one; "stopped: the caller
  // has gone" once `stop` is asked.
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
  };

  kivo::Status start(Worker& worker);
  // Ends the worker and says how it ended.
  std::string end(Worker& worker);
  void retire_if_grown(Worker& worker);
  kivo::Result<PictureAnswer> exchange(Worker& worker, const PictureRequest& request, int picture, int output,
                                       const std::stop_token& stop);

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
