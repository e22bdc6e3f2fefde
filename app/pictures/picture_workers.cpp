#include "app/pictures/picture_workers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "app/pictures/picture_file.h"
#include "app/pictures/picture_worker.h"
#include "app/pictures/worker_output_checks.h"
#include "app/pictures/worker_confinement.h"
#include "core/tensor/image_codec.h"
#include "platform/image/picture_header.h"
#include "platform/runtime/process_groups.h"

namespace kivo_lib::pictures {
namespace {

using files::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// A worker whose memory grew past this after a command (a large picture's
// buffers its allocator keeps) is replaced, and so is one after this many
// commands: its memory goes back to the system with the process.
constexpr uint64_t kRetireResidentBytes = 256 * kMiB;
constexpr uint32_t kRetireAfterJobs = 500;

// How often a wait for an answer looks at its caller and its time.
constexpr auto kWatchEvery = std::chrono::milliseconds(50);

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

// Resident bytes of a running process; 0 when unknown.
uint64_t resident_bytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The most an output may take: a picture of the largest size as 8-bit RGB
// rows, or its PNG.
constexpr uint64_t kMostOutputBytes = uint64_t{1} << 30;

// The worker's error, cleaned, naming the picture as the user gave it.
std::string worker_error(const std::string& name, std::string_view text) {
  std::string cleaned = cleaned_text(text);
  if (cleaned.find(name) != std::string::npos) return cleaned;
  return name + " could not be read: " + cleaned;
}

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

std::string signal_name(int signal) {
  const char* name = ::sigabbrev_np(signal);
  return name ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

}  // namespace

PictureWorkerOptions default_picture_worker_options() {
  PictureWorkerOptions options;
  const char* program = std::getenv("KIVO_PICTURE_WORKER");
  options.program = program && *program ? program : program_beside_this_one();
  const uint64_t total = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // Together, the kept worker's included, within half of the memory; fewer
  // workers rather than caps too small for the largest picture.
  const uint64_t share = total / 2 > kSmallPictureWorkerBytes ? total / 2 - kSmallPictureWorkerBytes : total / 4;
  const uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
  uint64_t count = std::clamp<uint64_t>(cores / 2, 2, 4);
  count = std::clamp<uint64_t>(share / kGiB, 1, count);
  const uint64_t each = std::clamp<uint64_t>(share / count, 256 * kMiB, 8 * kGiB);
  options.memory_bytes = number_from_environment("KIVO_PICTURE_MEMORY_MIB", each / kMiB) * kMiB;
  options.workers = static_cast<size_t>(count);
  options.time_bound = std::chrono::seconds(number_from_environment("KIVO_PICTURE_SECONDS", 600));
  // The largest picture's size is read in a few seconds here: a minute
  // leaves room for a slow machine; a small one takes a fraction of that.
  options.size_bound = std::chrono::seconds(number_from_environment("KIVO_PICTURE_SIZE_SECONDS", 60));
  options.small_bound = std::min(options.size_bound, std::chrono::seconds(15));
  if (std::getenv("KIVO_PICTURE_SIZE_SECONDS")) options.small_bound = options.size_bound;
  return options;
}

PictureWorkers::PictureWorkers(PictureWorkerOptions options)
    : options_(std::move(options)), workers_(std::max<size_t>(1, options_.workers) + 1) {
  workers_.back().kept_for_small = true;
}

uint64_t PictureWorkers::cap_of(const Worker& worker) const {
  if (options_.memory_bytes == 0) return 0;
  return worker.kept_for_small ? std::min(options_.memory_bytes, kSmallPictureWorkerBytes) : options_.memory_bytes;
}

PictureWorkers::~PictureWorkers() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [this] {
    return std::none_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.busy; });
  });
  for (Worker& worker : workers_) {
    if (worker.pid != 0) end(worker);
  }
}

void PictureWorkers::start_ready() {
  std::lock_guard lock(mu_);
  for (Worker& worker : workers_) {
    if (!worker.busy && worker.pid == 0) (void)start(worker);
  }
}

std::vector<pid_t> PictureWorkers::running() const {
  std::lock_guard lock(mu_);
  std::vector<pid_t> pids;
  for (const Worker& worker : workers_) {
    if (worker.pid != 0) pids.push_back(worker.pid);
  }
  return pids;
}

kivo::Status PictureWorkers::start(Worker& worker) {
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
  const uint64_t cap = cap_of(worker);
  program.arguments = {"--memory-bytes", std::to_string(cap)};
  // Nothing of the user's environment: the library spills nothing to disk
  // (it could not), and finds its modules where it was built to.
  program.environment = {"LC_ALL=C", "VIPS_DISC_THRESHOLD=1024gb"};
  for (const char* kept : {"VIPS_CONCURRENCY", "VIPS_WARNING"}) {
    if (const char* value = std::getenv(kept)) program.environment.push_back(std::string(kept) + "=" + value);
  }
  program.descriptors = {-1, -1, -1, theirs.get(), lifeline_in.get()};
  static_assert(kWorkerSocketFd == 3 && kWorkerLifelineFd == 4);
  program.memory_bytes = cap;
  program.file_bytes = kMostOutputBytes;
  auto pid = start_confined(program);
  if (!pid) return kivo::make_error(pid.error());
  worker.pid = *pid;
  worker.socket = std::move(ours);
  worker.lifeline = std::move(lifeline_out);
  worker.jobs = 0;
  return kivo::Status::success();
}

std::string PictureWorkers::end(Worker& worker) {
  // Never 0 here: kill(0) would end KIVO's whole process group.
  if (worker.pid <= 0) return "the picture reader was not running";
  ::kill(worker.pid, SIGKILL);
  int status = 0;
  rusage usage{};
  while (::wait4(worker.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  kivo::runtime::forget_process_group(worker.pid);
  worker.pid = 0;
  worker.socket = UniqueFd();
  worker.lifeline = UniqueFd();
  worker.jobs = 0;
  const uint64_t peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  const uint64_t cap_bytes = worker.cap_now > 0 ? worker.cap_now : cap_of(worker);
  worker.cap_now = 0;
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

void PictureWorkers::retire_if_grown(Worker& worker) {
  if (worker.pid == 0) return;
  if (++worker.jobs < kRetireAfterJobs && resident_bytes(worker.pid) < kRetireResidentBytes) return;
  end(worker);
  // Ready again for the next command.
  (void)start(worker);
}

kivo::Result<PictureAnswer> PictureWorkers::exchange(Worker& worker, const PictureRequest& request, int picture,
                                                     int output, std::chrono::seconds bound,
                                                     const std::stop_token& stop) {
  const std::string message = encode_request(request);
  const int fds[2] = {picture, output};
  const size_t count = output >= 0 ? 2 : 1;
  // An idle worker has nothing to say: one whose socket is readable or
  // closed has ended (or broken) since its last command, and a fresh one
  // takes this one.
  pollfd idle{worker.socket.get(), POLLIN, 0};
  if (::poll(&idle, 1, 0) != 0) {
    end(worker);
    if (auto started = start(worker); !started) return kivo::make_error(started.error());
  }
  // The cap that fits this picture, within the worker's own.
  auto cap_for_picture = [&] {
    const uint64_t cap = cap_of(worker);
    if (cap == 0) return;
    const uint64_t fits = request.expected_bytes > 0 ? std::min(cap, request.expected_bytes) : cap;
    const rlimit data{fits, cap};
    worker.cap_now = ::prlimit(worker.pid, RLIMIT_DATA, &data, nullptr) == 0 ? fits : cap;
  };
  cap_for_picture();
  if (!send_message(worker.socket.get(), message, fds, count)) {
    // Gone since its last command: a fresh one takes this one.
    end(worker);
    if (auto started = start(worker); !started) return kivo::make_error(started.error());
    cap_for_picture();
    if (!send_message(worker.socket.get(), message, fds, count)) {
      return kivo::make_error(request.name + " could not be read: " + end(worker));
    }
  }
  const auto deadline = Clock::now() + bound;
  while (true) {
    if (stop.stop_requested()) {
      end(worker);
      return kivo::make_error("stopped: the caller has gone");
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      end(worker);
      return kivo::make_error(request.name + " could not be read: the picture reader took longer than " +
                              std::to_string(bound.count()) + " s");
    }
    const auto wait = std::min<Clock::duration>(kWatchEvery, deadline - now);
    pollfd watched{worker.socket.get(), POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (ready < 0 && errno != EINTR) return kivo::make_error(request.name + " could not be read: " + end(worker));
    if (ready <= 0) continue;
    std::string bytes;
    size_t received_fds = 0;
    // A worker hands back no descriptor: any it sends is closed and the
    // answer refused.
    const Received got = receive_message(worker.socket.get(), bytes, nullptr, 0, received_fds);
    if (got == Received::Ended) return kivo::make_error(request.name + " could not be read: " + end(worker));
    auto answer = got == Received::Message ? decode_answer(bytes) : std::nullopt;
    if (!answer) {
      end(worker);
      return kivo::make_error(request.name +
                              " could not be read: the picture reader answered what KIVO cannot use, and was ended");
    }
    if (!answer->ok) {
      // Whatever the file did to it stays with it: the next picture gets a fresh one.
      end(worker);
      answer->error = worker_error(request.name, answer->error);
      return std::move(*answer);
    }
    if (output >= 0) {
      // What it handed over is what it wrote until now: sealed, nothing it
      // does afterwards changes it.
      if (::fcntl(output, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        end(worker);
        return kivo::make_error(request.name + " could not be read: the picture reader kept its output open, and was ended");
      }
      if (auto checked = check_output(request, *answer, output); !checked) {
        end(worker);
        return kivo::make_error(request.name + " could not be read: " + checked.error() + ", and was ended");
      }
    } else if (request.task == PictureTask::Measure) {
      if (auto ok = files::vips::check_size(answer->width, answer->height); !ok) {
        end(worker);
        return kivo::make_error(request.name + " could not be read: the picture reader answered a size of " +
                                std::to_string(answer->width) + "x" + std::to_string(answer->height) +
                                ", and was ended");
      }
    }
    return std::move(*answer);
  }
}

kivo::Result<PictureAnswer> PictureWorkers::run(const PictureRequest& request, int picture, int output,
                                                std::stop_token stop) {
  // Made before the lock is taken: it runs at once when already asked.
  const std::stop_callback wake(stop, [this] {
    std::lock_guard lock(mu_);
    freed_.notify_all();
  });
  // A small picture may take the kept worker too; nothing else may.
  const bool small = request.small && request.task == PictureTask::Measure;
  auto usable = [small](const Worker& w) { return !w.busy && (small || !w.kept_for_small); };
  Worker* worker = nullptr;
  {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return stop.stop_requested() || std::any_of(workers_.begin(), workers_.end(), usable); });
    if (stop.stop_requested()) return kivo::make_error("not run: the caller has gone");
    // A running one first: it is ready.
    auto free = std::find_if(workers_.begin(), workers_.end(), [&](const Worker& w) { return usable(w) && w.pid != 0; });
    if (free == workers_.end()) free = std::find_if(workers_.begin(), workers_.end(), usable);
    free->busy = true;
    worker = &*free;
  }
  std::chrono::seconds bound = options_.time_bound;
  if (request.task == PictureTask::Measure || request.task == PictureTask::DecodeRgb) {
    bound = std::min(bound, worker->kept_for_small ? options_.small_bound : options_.size_bound);
  }
  kivo::Result<PictureAnswer> answer = kivo::make_error("not run");
  if (worker->pid == 0) {
    if (auto started = start(*worker); !started) answer = kivo::make_error(started.error());
  }
  if (worker->pid != 0) {
    answer = exchange(*worker, request, picture, output, bound, stop);
    if (answer && answer->ok) retire_if_grown(*worker);
  }
  {
    std::lock_guard lock(mu_);
    worker->busy = false;
  }
  freed_.notify_all();
  return answer;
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
  request.name = path;
  request.size = file->size;
  request.expected_bytes = files::vips::picture_cost(*file).expected_bytes;
  auto answer = picture_workers().run(request, file->fd.get(), pixels.get());
  if (!answer) return kivo::make_error(answer.error());
  if (!answer->ok) return kivo::make_error(answer->error);
  // The size a worker claims is outside bytes too: read no more than the
  // pixels it says, and only what is there.
  const uint64_t width = answer->width, height = answer->height;
  if (width == 0 || height == 0 || width * height > kivo::image::kMaxPicturePixels) {
    return kivo::make_error(path + " could not be read: the picture reader answered a size of " +
                            std::to_string(width) + "x" + std::to_string(height));
  }
  const uint64_t bytes = width * height * 3;
  struct stat info{};
  if (::fstat(pixels.get(), &info) != 0 || static_cast<uint64_t>(info.st_size) != bytes) {
    return kivo::make_error(path + " could not be read: the picture reader handed back the wrong number of pixels");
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
      return kivo::make_error(path + " could not be read: the picture reader handed back the wrong number of pixels");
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
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream list(task.path() / "children");
    pid_t child = 0;
    while (list >> child) {
      std::error_code unreadable;
      const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", unreadable);
      std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
      std::string line;
      std::getline(stat, line);
      // A zombie has no program left to name: its name in stat tells.
      const bool worker = exe.filename().string() == name ||
                          line.find("(" + name.substr(0, 15) + ")") != std::string::npos;
      if (!worker) continue;
      // One that did not end with its lifeline is ended here.
      ::kill(child, SIGKILL);
      std::thread([child] {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
}

}  // namespace

void use_picture_workers(bool start_now) {
  reap_workers_of_the_last_image(picture_workers().options().program);
  kivo_core::files::set_picture_file_decoder(decode_picture_in_worker);
  if (start_now) picture_workers().start_ready();
}

}  // namespace kivo_lib::pictures
