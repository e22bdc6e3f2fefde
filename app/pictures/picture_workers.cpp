#include "app/pictures/picture_workers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/commands/command_table.h"
#include "app/pictures/picture_file.h"
#include "app/pictures/picture_worker.h"
#include "app/pictures/worker_output_checks.h"
#include "app/pictures/worker_confinement.h"
#include "app/pictures/worker_ends.h"
#include "core/tensor/image_codec.h"
#include "platform/image/picture_header.h"
#include "platform/runtime/process_groups.h"

namespace kivo_lib::pictures {
namespace {

using files::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// How often a wait for an answer looks at its caller and its time.
constexpr auto kWatchEvery = std::chrono::milliseconds(50);
// How long a fresh worker's start waits for the commands under way: a
// program starting, loading and warming up beside a read makes that read
// several times slower.
constexpr auto kStartBesideCommands = std::chrono::milliseconds(500);

uint64_t number_from_environment(const char* name, uint64_t otherwise) {
  const char* text = std::getenv(name);
  if (!text || !*text) return otherwise;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0' || value == 0) return otherwise;
  return value;
}

std::string program_beside_this_one() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "kivo-picture-worker";
  return (self.parent_path() / "kivo-picture-worker").string();
}

// The most an output may take: a picture of the largest size as 8-bit RGB
// rows, or its PNG.
constexpr uint64_t kMostOutputBytes = uint64_t{1} << 30;

// The most a command's output may take: none for a size; a render's
// source its 8-bit RGB rows; a tool's PNG at most its rows of four samples
// of the picture's depth stored uncompressed, with the format's own
// overhead. A picture whose header says nothing (OpenEXR, TIFF) gets a
// quarter of its worker's cap.
uint64_t output_bound(const PictureRequest& request, uint64_t cap) {
  if (request.task == PictureTask::Measure) return 0;
  uint64_t pixels = request.pixels;
  if (pixels > 0 && request.task == PictureTask::Resize) pixels = uint64_t{request.width} * request.height;
  if (pixels == 0) return std::min(kMostOutputBytes, cap > 0 ? cap / 4 : kMostOutputBytes);
  if (request.task == PictureTask::DecodeRgb) return std::min(kMostOutputBytes, pixels * 3);
  const uint64_t rows = pixels * 4 * std::clamp<uint64_t>(request.sample_bytes, 1, 2);
  return std::min(kMostOutputBytes, rows + rows / 64 + 4 * kMiB);
}

// The worker's error, cleaned, naming the picture as the user gave it.
std::string worker_error(const std::string& name, std::string_view text) { return picture_error(name, text); }

// The bytes an output took; what the worker handed back is checked before
// anything reads it.
kivo::Status check_output(const PictureRequest& request, const PictureAnswer& answer, int output) {
  struct stat info{};
  if (::fstat(output, &info) != 0) return kivo::make_error(std::strerror(errno));
  const auto bytes = static_cast<uint64_t>(info.st_size);
  if (request.task == PictureTask::DecodeRgb) {
    const uint64_t width = answer.width, height = answer.height;
    if (width == 0 || height == 0 || width * height > kivo::image::kMaxPicturePixels) {
      return kivo::make_error("the picture reader answered a size of " + std::to_string(width) + "x" +
                              std::to_string(height));
    }
    if (bytes != width * height * 3) return kivo::make_error("the picture reader handed back the wrong number of pixels");
    return kivo::Status::success();
  }
  if (bytes == 0) return kivo::make_error("the picture reader handed back an empty picture");
  if (auto png = check_png_structure(output, bytes); !png) {
    return kivo::make_error("the picture reader handed back what is not a PNG (" + png.error() + ")");
  }
  return kivo::Status::success();
}

// A loader that opens only a name (OpenEXR's) reopens the picture by its
// descriptor, which Landlock refuses a worker without namespaces: it reads
// this copy in memory, made here, sealed at the picture's size (the worker
// makes no memory file of its own, and cannot grow this one). Nothing for
// any other picture, or where no copy can be made.
UniqueFd copy_for_loader(int picture, uint64_t size, const std::string& name) {
  constexpr unsigned char kOpenExr[] = {0x76, 0x2f, 0x31, 0x01};
  unsigned char magic[sizeof kOpenExr] = {};
  if (size > kMostOutputBytes || ::pread(picture, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
      std::memcmp(magic, kOpenExr, sizeof magic) != 0) {
    return UniqueFd();
  }
  // Named after the picture, as /proc shows what a worker reads.
  const std::string base = std::filesystem::path(name).filename().string().substr(0, 200);
  UniqueFd copy(::memfd_create(("kivo-picture " + base).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy.valid() || ::ftruncate(copy.get(), static_cast<off_t>(size)) != 0) return UniqueFd();
  std::vector<char> buffer(std::min<uint64_t>(size, 1 << 20));
  for (uint64_t at = 0; at < size;) {
    const ssize_t n = ::pread(picture, buffer.data(), std::min<uint64_t>(buffer.size(), size - at), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return UniqueFd();
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(copy.get(), buffer.data() + done, static_cast<size_t>(n - done),
                                 static_cast<off_t>(at) + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return UniqueFd();
      done += w;
    }
    at += static_cast<uint64_t>(n);
  }
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return UniqueFd();
  return copy;
}

std::string signal_name(int signal) {
  const char* name = ::sigabbrev_np(signal);
  return name ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

}  // namespace

uint64_t worker_address_space(uint64_t memory_bytes, uint64_t allocator_arenas) {
  if (memory_bytes == 0) return 0;
  if (allocator_arenas == 0) return address_space_for(memory_bytes);
  // A ready worker maps about 150 MiB beside its data (its program,
  // libraries and modules); each arena reserves 64 MiB it mostly never
  // touches.
  return memory_bytes + 256 * kMiB + allocator_arenas * 64 * kMiB;
}

PictureWorkerPlan plan_picture_workers(uint64_t machine_bytes, uint64_t cores) {
  // The largest picture's commands peak near 700 MiB of data.
  constexpr uint64_t kFitsTheLargest = kGiB;
  constexpr uint64_t kLeast = 256 * kMiB;
  cores = std::max<uint64_t>(cores, 1);
  const uint64_t half = machine_bytes / 2;
  const uint64_t most_workers = std::clamp<uint64_t>(cores / 2, 2, 4);
  const uint64_t most_arenas = std::min<uint64_t>(cores, 16);
  auto each_of = [&](uint64_t workers, uint64_t arenas, uint64_t small) -> uint64_t {
    const uint64_t room = worker_address_space(1, arenas) - 1;
    const uint64_t kept = small + room;
    if (half <= kept) return 0;
    const uint64_t share = (half - kept) / workers;
    return share > room ? share - room : 0;
  };
  PictureWorkerPlan plan;
  for (uint64_t workers = most_workers; workers >= 2; --workers) {
    for (uint64_t arenas = most_arenas;; arenas = std::max<uint64_t>(arenas / 2, std::min<uint64_t>(2, most_arenas))) {
      const uint64_t each = each_of(workers, arenas, kSmallPictureWorkerBytes);
      if (each >= kFitsTheLargest) {
        plan.workers = static_cast<size_t>(workers);
        plan.memory_bytes = std::min(each, 8 * kGiB);
        plan.small_memory_bytes = kSmallPictureWorkerBytes;
        plan.allocator_arenas = arenas;
        return plan;
      }
      if (arenas <= std::min<uint64_t>(2, most_arenas)) break;
    }
  }
  // A small machine: two workers still, with the caps that fit.
  plan.workers = 2;
  plan.allocator_arenas = std::min<uint64_t>(2, most_arenas);
  plan.small_memory_bytes = kLeast;
  plan.memory_bytes = std::max(kLeast, std::min(kSmallPictureWorkerBytes * 2,
                                                each_of(2, plan.allocator_arenas, plan.small_memory_bytes)));
  return plan;
}

PictureWorkerOptions default_picture_worker_options() {
  PictureWorkerOptions options;
  const char* program = std::getenv("KIVO_PICTURE_WORKER");
  options.program = program && *program ? program : program_beside_this_one();
  const uint64_t total = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t machine = number_from_environment("KIVO_PICTURE_MACHINE_MIB", total / kMiB) * kMiB;
  const uint64_t cores = number_from_environment("KIVO_PICTURE_CORES", std::max(1u, std::thread::hardware_concurrency()));
  const PictureWorkerPlan plan = plan_picture_workers(machine, cores);
  options.workers = plan.workers;
  options.memory_bytes = number_from_environment("KIVO_PICTURE_MEMORY_MIB", plan.memory_bytes / kMiB) * kMiB;
  options.small_memory_bytes = std::min(options.memory_bytes, plan.small_memory_bytes);
  options.allocator_arenas = plan.allocator_arenas;
  options.time_bound = std::chrono::seconds(number_from_environment("KIVO_PICTURE_SECONDS", 600));
  // The largest picture's size is read in a few seconds here: a minute
  // leaves room for a slow machine; a small one takes a fraction of that.
  options.size_bound = std::chrono::seconds(number_from_environment("KIVO_PICTURE_SIZE_SECONDS", 60));
  if (std::getenv("KIVO_PICTURE_SIZE_SECONDS")) options.small_bound = options.size_bound;
  return options;
}

size_t most_worker_threads() { return static_cast<size_t>(kWorkerThreads); }

// Workers with the small-picture caps kept ready: one for the way kept for
// small pictures, one for a small picture read on another way.
constexpr size_t kSmallReady = 2;

struct PictureWorkers::Command {
  const PictureRequest& request;
  std::stop_token stop;
  Clock::time_point asked{};
  Clock::time_point deadline{};
  std::chrono::seconds bound{0};
  bool small = false;  // may take the kept worker
  // A page's command: a relaunch ends it (the page sends it again to the
  // next image) rather than waiting for it. A render's source is the
  // render's, which the relaunch waits for.
  bool cut_by_restart = false;
  // A tool: its reading of the picture is bounded as a size read is, the
  // tool's work after it by the tool's bound.
  bool tool = false;
  Way way = Way::Any;
  bool holds_way = false;
  bool slow = false;  // has read past a quick bound
  Clock::duration reading{};
  uint64_t cap_now = 0;
};

PictureWorkers::PictureWorkers(PictureWorkerOptions options) : options_(std::move(options)) {
  options_.workers = std::max<size_t>(1, options_.workers);
  // One for each worker a command may take, started ahead.
  ready_wanted_ = options_.workers;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

PictureWorkers::~PictureWorkers() {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return commands_ == 0; });
    closing_ = true;
  }
  changed_.notify_all();
  if (wake_fd_ >= 0) (void)!::eventfd_write(wake_fd_, 1);
  if (keeper_.joinable()) keeper_.join();
  reap_dying(true);
  std::lock_guard lock(mu_);
  for (Process& process : ready_) end(process, 0);
  ready_.clear();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// A picture whose header says small is read under the small-picture caps
// on whichever way it takes: they are the worker's from its start, so they
// hold where KIVO may not lower another process's limits.
PictureWorkers::Way PictureWorkers::caps_of(const Command& command) { return command.small ? Way::Small : command.way; }

uint64_t PictureWorkers::cap_of(Way way) const {
  if (options_.memory_bytes == 0) return 0;
  return way == Way::Small ? std::min(options_.memory_bytes, options_.small_memory_bytes) : options_.memory_bytes;
}

void PictureWorkers::start_ready() {
  std::lock_guard lock(mu_);
  if (keeping_ready_ || closing_) return;
  keeping_ready_ = true;
  keeper_ = std::thread([this] { keep_ready(); });
}

std::vector<pid_t> PictureWorkers::running() const {
  std::lock_guard lock(mu_);
  std::vector<pid_t> pids(busy_.begin(), busy_.end());
  for (const Process& process : ready_) pids.push_back(process.pid);
  return pids;
}

bool PictureWorkers::wait_until_ready(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, bound, [this] {
    return ready_of(Way::Any) >= ready_wanted_ && ready_of(Way::Small) >= kSmallReady;
  });
}

void PictureWorkers::make_way_for_restart(bool restarting) {
  {
    std::lock_guard lock(mu_);
    restarting_ = restarting;
  }
  changed_.notify_all();
}

size_t PictureWorkers::ready_of(Way way) const {
  return static_cast<size_t>(std::count_if(ready_.begin(), ready_.end(), [way](const Process& p) { return p.way == way; }));
}

kivo::Result<PictureWorkers::Process> PictureWorkers::start_one(Way way) const {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return kivo::make_error("the picture worker could not be started: " + std::string(std::strerror(errno)));
  }
  UniqueFd ours(pair[0]), theirs(pair[1]);
  int life[2];
  if (::pipe2(life, O_CLOEXEC) != 0) {
    return kivo::make_error("the picture worker could not be started: " + std::string(std::strerror(errno)));
  }
  UniqueFd lifeline_in(life[0]), lifeline_out(life[1]);

  ConfinedProgram program;
  program.program = options_.program;
  // Its way's caps from its start: lowered for its picture where the system
  // lets KIVO, never above them.
  const uint64_t cap = cap_of(way);
  program.arguments = {"--memory-bytes", std::to_string(cap)};
  // Nothing of the user's environment: the library spills nothing to disk
  // (it could not), and finds its modules where it was built to.
  program.environment = {"LC_ALL=C", "VIPS_DISC_THRESHOLD=1024gb"};
  for (const char* kept : {"VIPS_CONCURRENCY", "VIPS_WARNING"}) {
    if (const char* value = std::getenv(kept)) program.environment.push_back(std::string(kept) + "=" + value);
  }
  if (options_.allocator_arenas > 0) {
    program.environment.push_back("MALLOC_ARENA_MAX=" + std::to_string(options_.allocator_arenas));
  }
  program.address_space_bytes = worker_address_space(cap, options_.allocator_arenas);
  program.descriptors = {-1, -1, -1, theirs.get(), lifeline_in.get()};
  static_assert(kWorkerSocketFd == 3 && kWorkerLifelineFd == 4);
  program.memory_bytes = cap;
  program.file_bytes = kMostOutputBytes;
  auto pid = start_confined(program);
  // Its descriptors may be held by a worker the lost starter made: fresh ones.
  if (!pid && pid.error() == kStartLostWithTheStarter) return start_one(way);
  if (!pid) return kivo::make_error(pid.error());
  Process process;
  process.way = way;
  process.pid = *pid;
  process.socket = std::move(ours);
  process.lifeline = std::move(lifeline_out);
  // Opened now, before anything can end it: until it is reaped its pid stays its own.
  process.exited = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0)));
  return process;
}

std::string PictureWorkers::end(Process& process, uint64_t cap_bytes) {
  if (process.pid <= 0) return "the picture reader was not running";
  rusage usage{};
  const int status = end_worker(process.pid, &usage);
  process.pid = 0;
  process.socket = UniqueFd();
  process.lifeline = UniqueFd();
  process.exited = UniqueFd();
  const uint64_t peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  const std::string cap = std::to_string(cap_bytes / kMiB) + " MiB";
  if (WIFEXITED(status) && WEXITSTATUS(status) == kWorkerOutOfMemoryStatus) {
    return "the picture reader passed its memory limit (" + cap + ")";
  }
  if (WIFSIGNALED(status)) {
    if (cap_bytes > 0 && peak >= cap_bytes / 2) {
      return "the picture reader ended at its memory limit (" + cap + ", " + signal_name(WTERMSIG(status)) + ")";
    }
    return "the picture reader ended (" + signal_name(WTERMSIG(status)) + ")";
  }
  if (WIFEXITED(status)) return "the picture reader ended (status " + std::to_string(WEXITSTATUS(status)) + ")";
  return "the picture reader ended";
}

void PictureWorkers::end_aside(Process& process) {
  if (process.pid <= 0) return;
  Dying dying{process.pid, std::move(process.exited)};
  // Nothing of it runs again once this returns: what a fatal signal's exit
  // still does is the kernel's.
  kill_worker(process.pid);
  process.pid = 0;
  process.socket = UniqueFd();
  process.lifeline = UniqueFd();
  {
    std::lock_guard lock(mu_);
    dying_.push_back(std::move(dying));
  }
  (void)!::eventfd_write(wake_fd_, 1);
}

void PictureWorkers::reap_dying(bool wait_for_all) {
  std::vector<Dying> reaping;
  {
    std::lock_guard lock(mu_);
    reaping.swap(dying_);
  }
  std::vector<Dying> left;
  for (Dying& dying : reaping) {
    // Without a pidfd to watch it is waited for as a command would have.
    const Reap how = wait_for_all || dying.exited.get() < 0 ? Reap::Wait : Reap::IfEnded;
    if (!reap_worker(dying.pid, how)) left.push_back(std::move(dying));
  }
  if (left.empty()) return;
  std::lock_guard lock(mu_);
  for (Dying& dying : left) dying_.push_back(std::move(dying));
}

// Keeps fresh workers started ahead, and reaps one that ends before it is
// given a picture (nothing stays a zombie until it is wanted).
void PictureWorkers::keep_ready() {
  std::unique_lock lock(mu_);
  bool deferring = false;
  Clock::time_point deferred_since;
  while (!closing_) {
    const bool any_wanted = ready_of(Way::Any) + starting_[1] < ready_wanted_;
    const bool small_wanted = ready_of(Way::Small) + starting_[0] < kSmallReady;
    if (start_failure_.empty() && (any_wanted || small_wanted)) {
      // Started after the commands under way, unless one waits for it or
      // they take long.
      if (waiting_ == 0 && commands_ > 0) {
        if (!deferring) deferred_since = Clock::now();
        deferring = true;
        const auto until = deferred_since + kStartBesideCommands;
        if (Clock::now() < until) {
          changed_.wait_until(lock, until, [this] { return closing_ || waiting_ > 0 || commands_ == 0; });
          continue;
        }
      }
      deferring = false;
      const Way way = any_wanted ? Way::Any : Way::Small;
      size_t& starting = starting_[way == Way::Small ? 0 : 1];
      ++starting;
      lock.unlock();
      auto started = start_one(way);
      // Those ended meanwhile are reaped between starts too: a run of
      // pictures keeps the keeper starting, and each would stay a zombie
      // until the run ends.
      reap_dying(false);
      lock.lock();
      --starting;
      if (started) {
        ready_.push_back(std::move(*started));
      } else {
        // Said to the next command that waits; tried again when one asks.
        start_failure_ = started.error();
      }
      changed_.notify_all();
      continue;
    }
    std::vector<pollfd> watched{{wake_fd_, POLLIN, 0}};
    for (const Process& process : ready_) {
      watched.push_back({process.socket.get(), POLLIN, 0});
      // Its exit too: a socket's other end may outlive it elsewhere.
      if (process.exited.get() >= 0) watched.push_back({process.exited.get(), POLLIN, 0});
    }
    for (const Dying& dying : dying_) {
      if (dying.exited.get() >= 0) watched.push_back({dying.exited.get(), POLLIN, 0});
    }
    // Any it cannot watch is waited for now.
    const bool wait_now = std::any_of(dying_.begin(), dying_.end(), [](const Dying& d) { return d.exited.get() < 0; });
    lock.unlock();
    const int ready = wait_now ? 1 : ::poll(watched.data(), watched.size(), 1000);
    eventfd_t ignored;
    (void)::eventfd_read(wake_fd_, &ignored);
    reap_dying(false);
    std::vector<Process> gone;
    lock.lock();
    if (ready <= 0) continue;
    for (auto it = ready_.begin(); it != ready_.end();) {
      // Looked at again: a descriptor polled may have been taken meanwhile.
      pollfd idle[2] = {{it->socket.get(), POLLIN, 0}, {it->exited.get(), POLLIN, 0}};
      if (::poll(idle, it->exited.get() >= 0 ? 2 : 1, 0) != 0) {
        gone.push_back(std::move(*it));
        it = ready_.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    for (Process& process : gone) end(process, 0);
    lock.lock();
  }
}

bool PictureWorkers::take_way(Command& command, std::unique_lock<std::mutex>& lock) {
  const size_t slow_room = std::max<size_t>(1, options_.workers - 1);
  auto cut_for_restart = [&] { return restarting_ && command.cut_by_restart; };
  auto free_way = [&]() -> std::optional<Way> {
    if (command.small && !command.slow && !small_busy_) return Way::Small;
    if (any_busy_ < options_.workers && (!command.slow || slow_ < slow_room)) return Way::Any;
    return std::nullopt;
  };
  const bool decided = changed_.wait_until(lock, command.deadline, [&] {
    return command.stop.stop_requested() || cut_for_restart() || free_way().has_value();
  });
  if (!decided || command.stop.stop_requested() || cut_for_restart()) return false;
  command.way = *free_way();
  if (command.way == Way::Small) {
    small_busy_ = true;
  } else {
    ++any_busy_;
    if (command.slow) ++slow_;
  }
  command.holds_way = true;
  return true;
}

void PictureWorkers::leave_way(Command& command) {
  if (!command.holds_way) return;
  {
    std::lock_guard lock(mu_);
    if (command.way == Way::Small) {
      small_busy_ = false;
    } else {
      --any_busy_;
      if (command.slow) --slow_;
    }
    command.holds_way = false;
  }
  changed_.notify_all();
}

kivo::Result<PictureWorkers::Process> PictureWorkers::take_ready(Command& command) {
  std::unique_lock lock(mu_);
  if (!keeping_ready_ && !closing_) {
    keeping_ready_ = true;
    keeper_ = std::thread([this] { keep_ready(); });
  }
  while (true) {
    const Way kind = caps_of(command);
    const auto fresh = std::find_if(ready_.begin(), ready_.end(), [&](const Process& p) { return p.way == kind; });
    if (fresh != ready_.end()) {
      Process process = std::move(*fresh);
      ready_.erase(fresh);
      // Its place is taken by a fresh one at once.
      (void)!::eventfd_write(wake_fd_, 1);
      // A ready worker has nothing to say: one whose socket is readable or
      // closed has ended (or broken) since it started.
      pollfd idle{process.socket.get(), POLLIN, 0};
      if (::poll(&idle, 1, 0) != 0) {
        lock.unlock();
        end(process, 0);
        lock.lock();
        continue;
      }
      busy_.insert(process.pid);
      return process;
    }
    const bool none_starting = starting_[0] == 0 && starting_[1] == 0;
    if (!start_failure_.empty() && none_starting) {
      std::string why = std::move(start_failure_);
      start_failure_.clear();
      (void)!::eventfd_write(wake_fd_, 1);
      return kivo::make_error(std::move(why));
    }
    (void)!::eventfd_write(wake_fd_, 1);
    ++waiting_;
    changed_.notify_all();
    const bool woken = changed_.wait_until(lock, command.deadline, [&] {
      return command.stop.stop_requested() || closing_ || (restarting_ && command.cut_by_restart) ||
             std::any_of(ready_.begin(), ready_.end(), [&](const Process& p) { return p.way == kind; }) ||
             (!start_failure_.empty() && starting_[0] == 0 && starting_[1] == 0);
    });
    --waiting_;
    if (command.stop.stop_requested()) return kivo::make_error("stopped: the caller has gone");
    if (closing_) return kivo::make_error("the picture workers have ended");
    if (restarting_ && command.cut_by_restart) return kivo::make_error(std::string(kivo_lib::commands::kNotRunWhileRestarting));
    if (!woken) {
      return kivo::make_error(command.request.name + " could not be read: no picture reader could be started in " +
                              std::to_string(command.bound.count()) + " s");
    }
  }
}

namespace {

// The threads a process runs now; 0 when unknown.
size_t thread_count(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // After the name, which may hold anything: the 18th field from there.
  const char* at = std::strrchr(text, ')');
  if (!at) return 0;
  for (int field = 0; field < 18 && at; ++field) at = std::strchr(at + 1, ' ');
  return at ? static_cast<size_t>(std::strtoull(at + 1, nullptr, 10)) : 0;
}

}  // namespace

PictureWorkers::Waited PictureWorkers::wait_for_answer(Command& command, Process& worker, std::string& bytes) {
  const size_t slow_room = std::max<size_t>(1, options_.workers - 1);
  const auto began = Clock::now();
  const auto quick = command.way == Way::Small ? options_.small_bound : options_.quick_bound;
  const size_t most_threads = most_worker_threads();
  bool noticed = false;
  while (true) {
    if (command.stop.stop_requested()) return Waited::Stopped;
    const auto now = Clock::now();
    if (now >= command.deadline) return Waited::PastBound;
    if (!command.slow && now - began >= quick) {
      // Slow: it goes on only where it leaves a worker to the others.
      if (command.way == Way::Small) return Waited::PastQuick;
      std::lock_guard lock(mu_);
      if (slow_ >= slow_room) return Waited::PastQuick;
      ++slow_;
      command.slow = true;
    }
    if (command.cut_by_restart) {
      std::lock_guard lock(mu_);
      if (restarting_) return Waited::Restarting;
    }
    if (thread_count(worker.pid) > most_threads) return Waited::TooManyThreads;
    const auto wait = std::min<Clock::duration>(kWatchEvery, command.deadline - now);
    pollfd watched{worker.socket.get(), POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (ready < 0 && errno != EINTR) return Waited::Ended;
    if (ready <= 0) continue;
    size_t received_fds = 0;
    // A worker hands back no descriptor: any it sends is closed and the
    // answer refused.
    const Received got = receive_message(worker.socket.get(), bytes, nullptr, 0, received_fds);
    if (got == Received::Ended) return Waited::Ended;
    // Reset: it ended with the request unread (killed between commands: its
    // last thread closed its socket after it looked ready).
    if (got == Received::Failed && errno == ECONNRESET) return Waited::Unread;
    if (got == Received::Message && command.tool && !noticed && bytes == reading_done_notice()) {
      // Said once by each worker: a second one is no answer.
      noticed = true;
      command.bound = options_.time_bound;
      command.deadline = command.asked + command.bound;
      bytes.clear();
      continue;
    }
    if (got != Received::Message) bytes.clear();
    return Waited::Answer;
  }
}

kivo::Result<PictureAnswer> PictureWorkers::read_answer(Command& command, Process& worker, const std::string& bytes,
                                                        int output) {
  const PictureRequest& request = command.request;
  // Ended before anything is read: nothing it does after its answer runs,
  // and what it handed over is what it wrote until now.
  end_aside(worker);
  auto answer = bytes.empty() ? std::nullopt : decode_answer(bytes);
  if (!answer) {
    return kivo::make_error(request.name +
                            " could not be read: the picture reader answered what KIVO cannot use, and was ended");
  }
  if (!answer->ok) {
    answer->error = worker_error(request.name, answer->error);
    return std::move(*answer);
  }
  if (output >= 0) {
    if (::fcntl(output, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
      return kivo::make_error(request.name + " could not be read: the picture reader kept its output open, and was ended");
    }
    if (auto checked = check_output(request, *answer, output); !checked) {
      return kivo::make_error(request.name + " could not be read: " + checked.error() + ", and was ended");
    }
  } else if (request.task == PictureTask::Measure) {
    if (auto ok = files::vips::check_size(answer->width, answer->height); !ok) {
      return kivo::make_error(request.name + " could not be read: the picture reader answered a size of " +
                              std::to_string(answer->width) + "x" + std::to_string(answer->height) + ", and was ended");
    }
  }
  return std::move(*answer);
}

kivo::Result<PictureAnswer> PictureWorkers::run(const PictureRequest& request, int picture, int output,
                                                std::stop_token stop) {
  // Made before the lock is taken: it runs at once when already asked.
  const std::stop_callback wake(stop, [this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  Command command{.request = request, .stop = stop, .asked = Clock::now()};
  // Every command's reading of its picture has a size read's bound; a
  // tool's work after it, the tool's.
  command.bound = std::min(options_.time_bound, options_.size_bound);
  command.deadline = command.asked + command.bound;
  command.small = request.small && request.task == PictureTask::Measure;
  command.tool = request.task != PictureTask::Measure && request.task != PictureTask::DecodeRgb;
  command.cut_by_restart = request.task != PictureTask::DecodeRgb;
  {
    std::lock_guard lock(mu_);
    if (closing_) return kivo::make_error("the picture workers have ended");
    ++commands_;
  }
  struct Counted {
    PictureWorkers* workers;
    ~Counted() {
      {
        std::lock_guard lock(workers->mu_);
        --workers->commands_;
      }
      workers->changed_.notify_all();
    }
  } counted{this};

  auto seconds = [](Clock::duration d) { return std::to_string(std::chrono::round<std::chrono::seconds>(d).count()); };
  auto past_bound = [&] {
    std::string text = request.name + " could not be read: the picture reader took longer than " +
                       std::to_string(command.bound.count()) + " s";
    const auto waited = Clock::now() - command.asked - command.reading;
    if (waited >= std::chrono::seconds(1)) {
      text += " (it read for " + seconds(command.reading) + " s, after waiting " + seconds(waited) +
              " s behind slower pictures)";
    }
    return kivo::make_error(std::move(text));
  };
  auto not_run = [&]() -> kivo::Result<PictureAnswer> {
    if (stop.stop_requested()) return kivo::make_error("not run: the caller has gone");
    {
      std::lock_guard lock(mu_);
      if (restarting_ && command.cut_by_restart) {
        return kivo::make_error(std::string(kivo_lib::commands::kNotRunWhileRestarting));
      }
    }
    return past_bound();
  };

  const std::string message = encode_request(request);
  const UniqueFd copy = copy_for_loader(picture, request.size, request.name);
  const int fds[2] = {copy.valid() ? copy.get() : picture, output};
  const size_t count = output >= 0 ? 2 : 1;
  int unsent = 0;
  while (true) {
    bool took = false;
    {
      std::unique_lock lock(mu_);
      took = take_way(command, lock);
    }
    if (!took) return not_run();
    auto taken = take_ready(command);
    if (!taken) {
      leave_way(command);
      return kivo::make_error(taken.error());
    }
    Process worker = std::move(*taken);
    struct Forgotten {
      PictureWorkers* workers;
      pid_t pid;
      ~Forgotten() {
        std::lock_guard lock(workers->mu_);
        workers->busy_.erase(pid);
      }
    } forgotten{this, worker.pid};
    // Its caps for this picture: the data it should take within its way's,
    // which it cannot raise again, and the output file it may grow, counted
    // within them (its pages are memory no other cap counts).
    const uint64_t cap = cap_of(caps_of(command));
    const uint64_t file = output_bound(request, cap);
    command.cap_now = cap;
    if (cap > 0) {
      const uint64_t most = cap - std::min(file, cap / 2);
      const uint64_t fits = std::min(most, request.expected_bytes > 0 ? request.expected_bytes : most);
      const rlimit data{fits, most};
      const rlimit mapped{worker_address_space(fits, options_.allocator_arenas),
                          worker_address_space(most, options_.allocator_arenas)};
      const rlimit written{cap - most, cap - most};
      if (::prlimit(worker.pid, RLIMIT_FSIZE, &written, nullptr) == 0 &&
          ::prlimit(worker.pid, RLIMIT_DATA, &data, nullptr) == 0 &&
          ::prlimit(worker.pid, RLIMIT_AS, &mapped, nullptr) == 0) {
        command.cap_now = fits;
      }
    } else {
      const rlimit written{file, file};
      (void)::prlimit(worker.pid, RLIMIT_FSIZE, &written, nullptr);
    }
    // Each reading starts from an empty output: a reading cut before wrote
    // into it and moved its offset.
    if (output >= 0 && (::ftruncate(output, 0) != 0 || ::lseek(output, 0, SEEK_SET) != 0)) {
      const std::string why = std::strerror(errno);
      end(worker, command.cap_now);
      leave_way(command);
      return kivo::make_error(request.name + " could not be read: its output could not be emptied: " + why);
    }
    if (!send_message(worker.socket.get(), message, fds, count)) {
      // Gone since it started: another fresh one takes this one.
      const std::string how = end(worker, command.cap_now);
      leave_way(command);
      if (++unsent < 2) continue;
      return kivo::make_error(request.name + " could not be read: " + how);
    }
    const auto began = Clock::now();
    std::string bytes;
    const Waited waited = wait_for_answer(command, worker, bytes);
    command.reading += Clock::now() - began;
    switch (waited) {
      case Waited::Answer: {
        auto answer = read_answer(command, worker, bytes, output);
        leave_way(command);
        return answer;
      }
      case Waited::PastQuick:
        // Read again where slow ones may read, from its start: nothing it
        // did stays.
        end(worker, command.cap_now);
        leave_way(command);
        command.slow = true;
        continue;
      case Waited::PastBound:
        end(worker, command.cap_now);
        leave_way(command);
        return past_bound();
      case Waited::Stopped:
        end(worker, command.cap_now);
        leave_way(command);
        return kivo::make_error("stopped: the caller has gone");
      case Waited::Restarting:
        end(worker, command.cap_now);
        leave_way(command);
        return kivo::make_error(std::string(kivo_lib::commands::kNotRunWhileRestarting));
      case Waited::TooManyThreads:
        end(worker, command.cap_now);
        leave_way(command);
        return kivo::make_error(request.name + " could not be read: the picture reader started more than " +
                                std::to_string(most_worker_threads()) + " threads, and was ended");
      case Waited::Ended: {
        const std::string how = end(worker, command.cap_now);
        leave_way(command);
        return kivo::make_error(request.name + " could not be read: " + how);
      }
      case Waited::Unread: {
        // Nothing of the picture was read: another fresh one takes it.
        const std::string how = end(worker, command.cap_now);
        leave_way(command);
        if (++unsent < 2) continue;
        return kivo::make_error(request.name + " could not be read: " + how);
      }
    }
  }
}

namespace {

std::mutex configured_mu;
std::unique_ptr<PictureWorkerOptions> configured;

}  // namespace

void configure_picture_workers(PictureWorkerOptions options) {
  std::lock_guard lock(configured_mu);
  configured = std::make_unique<PictureWorkerOptions>(std::move(options));
}

PictureWorkers& picture_workers() {
  static PictureWorkers* const workers = new PictureWorkers([] {
    std::lock_guard lock(configured_mu);
    return configured ? *configured : default_picture_worker_options();
  }());
  return *workers;
}

kivo::Result<kivo_core::files::RgbImage> decode_picture_in_worker(const std::string& path) {
  auto file = files::vips::open_picture(path);
  if (!file) return kivo::make_error(file.error());
  UniqueFd pixels(::memfd_create("kivo-picture-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!pixels.valid()) return kivo::make_error("cannot make room for the pixels: " + std::string(std::strerror(errno)));
  PictureRequest request;
  request.task = PictureTask::DecodeRgb;
  request.name = shown_name(path);
  request.size = file->size;
  const auto cost = files::vips::picture_cost(*file);
  request.expected_bytes = cost.expected_bytes;
  request.pixels = cost.pixels;
  request.sample_bytes = cost.sample_bytes;
  auto answer = picture_workers().run(request, file->fd.get(), pixels.get());
  if (!answer) return kivo::make_error(answer.error());
  if (!answer->ok) return kivo::make_error(answer->error);
  // The size a worker claims is outside bytes too: read no more than the
  // pixels it says, and only what is there.
  const uint64_t width = answer->width, height = answer->height;
  if (width == 0 || height == 0 || width * height > kivo::image::kMaxPicturePixels) {
    return kivo::make_error(picture_error(path, "the picture reader answered a size of " + std::to_string(width) +
                                                    "x" + std::to_string(height)));
  }
  const uint64_t bytes = width * height * 3;
  struct stat info{};
  if (::fstat(pixels.get(), &info) != 0 || static_cast<uint64_t>(info.st_size) != bytes) {
    return kivo::make_error(picture_error(path, "the picture reader handed back the wrong number of pixels"));
  }
  kivo_core::files::RgbImage image;
  image.width = static_cast<uint32_t>(width);
  image.height = static_cast<uint32_t>(height);
  image.pixels.resize(static_cast<size_t>(bytes));
  for (size_t got = 0; got < image.pixels.size();) {
    const ssize_t n = ::pread(pixels.get(), image.pixels.data() + got, image.pixels.size() - got,
                              static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return kivo::make_error(picture_error(path, "the picture reader handed back the wrong number of pixels"));
    }
    got += static_cast<size_t>(n);
  }
  return image;
}

namespace {

// Workers of the image this process was before a relaunch's exec are still
// its children: their lifelines closed with the exec, so they end, and are
// reaped here rather than left as zombies for as long as KIVO runs.
void reap_workers_of_the_last_image(const std::string& program) {
  const std::string name = std::filesystem::path(program).filename().string();
  const auto workers = worker_children([&](pid_t child, std::string_view line) {
    std::error_code unreadable;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", unreadable);
    // A zombie has no program left to name: its name in stat tells. The
    // last image's starter process ended with its socket, and so did a
    // worker it was starting.
    return exe.filename().string() == name || line.find("(" + name.substr(0, 15) + ")") != std::string::npos ||
           line.find("(" + std::string(kWorkerStartingName) + ")") != std::string::npos ||
           (line.find("(" + std::string(kWorkerStarterName) + ")") != std::string::npos &&
            child != worker_starter_pid());
  });
  for (const pid_t child : workers) {
    // One that did not end with its lifeline is ended here, and reaped
    // aside: the program's start need not wait for it.
    kill_worker(child);
    std::thread([child] { reap_worker(child, Reap::Wait); }).detach();
  }
}

}  // namespace

void use_picture_workers(bool start_now) {
  reap_workers_of_the_last_image(picture_workers().options().program);
  kivo_core::files::set_picture_file_decoder(decode_picture_in_worker);
  if (start_now) picture_workers().start_ready();
}

}  // namespace kivo_lib::pictures
