// KIVO's side of the picture workers (app/pictures/picture_worker.h): fresh
// worker processes started ahead, each given one picture command and ended
// as soon as it answers, so that what a file does to its worker never meets
// another picture and nothing runs on after the answer. A worker that
// crashes, passes its memory cap, its threads or its time, answers what
// cannot be read, or whose caller has gone is ended; the command then
// answers a clear error naming the picture. KIVO's own process never decodes
// a picture: what comes back is a size, an error text, or an output KIVO
// opened itself.
//
// What a picture costs is judged by the reading: a command that reads past
// its quick bound counts as slow, and slow ones together never take every
// worker, so the next picture and the tools always have a way through. A
// size read on the worker kept for small pictures that passes that way's
// bound leaves it for the other workers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/files/beneath_path.h"
#include "app/pictures/picture_worker_messages.h"
#include "platform/result.h"

namespace kivo_lib::pictures {

struct PictureWorkerOptions {
  std::string program;  // the worker program
  // The workers for any picture that read at once; one more is kept for
  // small ones. Slow reads never take the last of them.
  size_t workers = 2;
  uint64_t memory_bytes = 0;  // each worker's data cap (the kept one's is smaller)
  uint64_t small_memory_bytes = uint64_t{512} << 20;  // the kept one's
  // The allocator's arenas in each worker, whose reserves its address space
  // holds beside its data; 0: the worker program's default.
  uint64_t allocator_arenas = 0;
  // From the moment a command is asked, its wait for a worker included.
  std::chrono::seconds time_bound{600};  // a tool's
  std::chrono::seconds size_bound{60};   // a picture's size, a render's source
  // A small picture's size on the kept worker: past it, the read goes on
  // the others'.
  std::chrono::milliseconds small_bound{3000};
  // A command reading longer than this is slow: slow ones leave at least
  // one worker to the others.
  std::chrono::milliseconds quick_bound{2000};
};

// What a machine gets: at least two workers for any picture (so a slow
// read never holds the last one), each able to take the largest picture
// where the memory allows, and their address spaces together, the kept
// worker's included, within half of the memory. Fewer arenas come before
// fewer workers; small caps only where nothing else fits.
struct PictureWorkerPlan {
  size_t workers = 2;
  uint64_t memory_bytes = 0;
  uint64_t small_memory_bytes = 0;
  uint64_t allocator_arenas = 0;
};
PictureWorkerPlan plan_picture_workers(uint64_t machine_bytes, uint64_t cores);

// The address space a worker with this data cap is given: the cap and the
// room for its program, libraries, thread stacks and its allocator's arenas.
uint64_t worker_address_space(uint64_t memory_bytes, uint64_t allocator_arenas);

// The program beside KIVO's (or KIVO_PICTURE_WORKER); the plan for this
// machine; KIVO_PICTURE_MEMORY_MIB, KIVO_PICTURE_SECONDS and
// KIVO_PICTURE_SIZE_SECONDS change the cap, a tool's time bound and a size
// read's (a small picture's too, and a tool's reading of its picture).
// KIVO_PICTURE_MACHINE_MIB and KIVO_PICTURE_CORES stand for another
// machine's memory and cores (tests).
PictureWorkerOptions default_picture_worker_options();

// The data cap of the worker kept for small pictures, where the memory
// allows.
inline constexpr uint64_t kSmallPictureWorkerBytes = uint64_t{512} << 20;

// The most threads a worker may run (its limit where the kernel counts
// them for it); a worker seen past it is ended.
size_t most_worker_threads();

class PictureWorkers {
 public:
  explicit PictureWorkers(PictureWorkerOptions options);
  // Waits for the commands under way, then ends every worker.
  ~PictureWorkers();
  PictureWorkers(const PictureWorkers&) = delete;
  PictureWorkers& operator=(const PictureWorkers&) = delete;

  const PictureWorkerOptions& options() const { return options_; }

  // Starts the workers kept ready, so the first commands find them; later
  // ones are started as commands take them. Without it they are started at
  // the first command.
  void start_ready();

  // Runs the request in a fresh worker with the picture's descriptor (and
  // the output's, -1 for none: a memfd made with sealing allowed, sealed
  // once the worker answered and was ended, so nothing it does changes it),
  // waiting for a way first; a small picture's size also takes the kept
  // worker. The worker's answer, or an error when it could not give one;
  // "stopped: the caller has gone" once `stop` is asked. The worker is ended
  // whatever it answered.
  kivo::Result<PictureAnswer> run(const PictureRequest& request, int picture, int output, std::stop_token stop = {});

  // While a relaunch waits for the commands under way: the page's picture
  // commands (sizes and tools) end at once with "KIVO is restarting", which
  // the page sends again to the next image, and so do those asked
  // meanwhile; a render's source is read on. False again once the relaunch
  // failed.
  void make_way_for_restart(bool restarting);

  // The process ids of the running workers, ready or busy (tests).
  std::vector<pid_t> running() const;
  // Until every worker kept ready has started, or `bound` passed (tests).
  bool wait_until_ready(std::chrono::milliseconds bound);

 private:
  enum class Way { Small, Any };
  struct Process {
    Way way = Way::Any;  // the caps it was started with are that way's
    pid_t pid = 0;
    files::UniqueFd socket;
    files::UniqueFd lifeline;  // our end; the worker ends when it closes
    files::UniqueFd exited;    // a pidfd, readable once it has ended; none where the kernel has none
  };
  // Killed, and reaped by the keeper once its exit is done.
  struct Dying {
    pid_t pid = 0;
    files::UniqueFd exited;  // a pidfd, readable once it has ended; none where the kernel has none
  };
  enum class Waited { Answer, PastQuick, PastBound, Stopped, Restarting, Ended, Unread, TooManyThreads };
  struct Command;

  kivo::Result<Process> start_one(Way way) const;
  size_t ready_of(Way way) const;
  // Ends the process and says how it ended; `cap` is the cap it ran under.
  static std::string end(Process& process, uint64_t cap);
  // Ends the process without waiting for its exit to be done, which takes
  // milliseconds a command need not wait: the keeper reaps it.
  void end_aside(Process& process);
  void reap_dying(bool wait_for_all);
  uint64_t cap_of(Way way) const;
  static Way caps_of(const Command& command);
  void keep_ready();
  kivo::Result<Process> take_ready(Command& command);
  bool take_way(Command& command, std::unique_lock<std::mutex>& lock);
  void leave_way(Command& command);
  Waited wait_for_answer(Command& command, Process& worker, std::string& bytes);
  kivo::Result<PictureAnswer> read_answer(Command& command, Process& worker, const std::string& bytes, int output);

  PictureWorkerOptions options_;
  size_t ready_wanted_ = 0;  // for any picture; one more for small ones
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Process> ready_;
  std::set<pid_t> busy_;
  size_t starting_[2] = {0, 0};  // by way
  std::string start_failure_;  // the last start's, until a command reports it
  bool keeping_ready_ = false;
  bool closing_ = false;
  bool restarting_ = false;
  size_t any_busy_ = 0;  // workers for any picture with a command
  size_t slow_ = 0;      // of those, the slow ones
  bool small_busy_ = false;
  size_t commands_ = 0;
  size_t reading_ = 0;  // commands whose worker reads their picture now
  size_t waiting_ = 0;  // commands waiting for a fresh worker
  std::vector<Dying> dying_;
  int wake_fd_ = -1;  // an eventfd: the ready keeper looks again
  std::thread keeper_;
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
