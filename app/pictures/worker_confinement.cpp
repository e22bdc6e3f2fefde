#include "app/pictures/worker_confinement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

#include "app/pictures/confined_child.h"
#include "app/pictures/confinement_decision.h"
#include "app/pictures/worker_filters.h"
#include "app/pictures/worker_opens.h"
#include "app/pictures/worker_starter.h"
#include "app/pictures/worker_ends.h"
#include "platform/runtime/process_groups.h"

namespace kivo_lib::pictures {
namespace detail {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;


// The C library's allocator reserves address space for an arena for each
// thread that allocates, up to eight a core: one a core (at most 16) keeps
// that room within the address-space cap, beside the data a picture takes.
uint64_t allocator_arenas() { return std::clamp(std::thread::hardware_concurrency(), 1u, 16u); }


// The tasks (threads) whose real user is `uid`, which RLIMIT_NPROC counts
// where the worker has no user namespace of its own.
uint64_t tasks_of(uid_t uid) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  uint64_t tasks = 0;
  char path[sizeof "/proc//status" + sizeof(dirent::d_name)];
  char text[4096];
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/status", entry->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) continue;
    text[got] = '\0';
    const char* uid_line = std::strstr(text, "\nUid:");
    const char* threads_line = std::strstr(text, "\nThreads:");
    if (!uid_line || !threads_line) continue;
    if (std::strtoul(uid_line + 5, nullptr, 10) != uid) continue;
    tasks += std::strtoull(threads_line + 9, nullptr, 10);
  }
  ::closedir(proc);
  return tasks;
}


// A page of KIVO's, at a place chosen at random, holding what the exec
// names; the child has its copy, this one goes once the child is made.
class ExecName {
 public:
  bool place(const std::string& name) {
    constexpr uint64_t kPage = 4096;
    if (name.size() + 1 > kPage) return false;
    for (int attempt = 0; attempt < 16 && !page_; ++attempt) {
      uint64_t random[2] = {};
      if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
      // Anywhere from 4 GiB to the top of a 47-bit address space.
      constexpr uint64_t kLow = uint64_t{1} << 32, kHigh = uint64_t{0x7f} << 40;
      const uint64_t at = kLow + (random[0] % ((kHigh - kLow) / kPage)) * kPage;
      void* mapped = ::mmap(reinterpret_cast<void*>(at), kPage, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (mapped == MAP_FAILED) continue;
      if (mapped != reinterpret_cast<void*>(at)) {
        // An older kernel took the place as a hint only.
        ::munmap(mapped, kPage);
        continue;
      }
      page_ = mapped;
      const uint64_t offset = random[1] % (kPage - name.size());
      name_ = static_cast<char*>(page_) + offset;
      std::memcpy(name_, name.c_str(), name.size() + 1);
    }
    return page_ != nullptr;
  }
  const char* get() const { return name_; }
  ~ExecName() {
    if (page_) ::munmap(page_, 4096);
  }

 private:
  void* page_ = nullptr;
  char* name_ = nullptr;
};

// A copy of the program in a sealed memory file of mode 0111, which its
// worker may run but not read: the kernel makes a process that runs a file
// it cannot read not dumpable from the exec on, so no other worker of the
// same user (all of them are nobody, or the user, where there are no
// namespaces) opens its memory in the moments before its program could say
// so itself. Made once for each program (and again if it changes); -1 where
// it cannot be made (the worker then runs the program itself).
int unreadable_copy(const std::string& program) {
  struct Copy {
    std::string program;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    int fd = -1;
  };
  static std::mutex mu;
  static Copy* kept = new Copy;
  std::lock_guard lock(mu);
  const int source = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return -1;
  struct stat info{};
  if (::fstat(source, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(source);
    return -1;
  }
  if (kept->fd >= 0 && kept->program == program && kept->device == info.st_dev && kept->inode == info.st_ino &&
      kept->modified.tv_sec == info.st_mtim.tv_sec && kept->modified.tv_nsec == info.st_mtim.tv_nsec) {
    ::close(source);
    return kept->fd;
  }
  const std::string name = std::filesystem::path(program).filename().string();
  constexpr unsigned kExecutable = 0x0010U;  // MFD_EXEC, where the kernel knows it
  int copy = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | kExecutable);
  if (copy < 0 && errno == EINVAL) copy = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  bool ok = copy >= 0;
  for (off_t at = 0; ok && at < info.st_size;) {
    const ssize_t n = ::sendfile(copy, source, &at, static_cast<size_t>(info.st_size - at));
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
  }
  ::close(source);
  ok = ok && ::fchmod(copy, 0111) == 0 &&
       ::fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
  if (!ok) {
    if (copy >= 0) ::close(copy);
    return -1;
  }
  if (kept->fd >= 0) ::close(kept->fd);
  *kept = Copy{program, info.st_dev, info.st_ino, info.st_mtim, copy};
  return copy;
}

struct Started {
  pid_t pid = -1;
  std::string failure;  // empty when the program runs
  bool namespaces_refused = false;
  Limits limits;
};

bool is_socket(int fd) {
  struct stat info{};
  return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

Started start_once(const ConfinedProgram& start, const Layers& layers) {
  Started started;
  Plan plan;
  plan.namespaces = layers.namespaces;
  plan.as_root = ::geteuid() == 0;
  plan.landlock = layers.landlock;
  if (plan.namespaces && !plan.as_root) {
    // Anyone but root maps only itself.
    plan.maps_itself = true;
    plan.uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
    plan.gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
  }
  plan.staging = staging_folder();
  std::error_code error;
  const std::string program = std::filesystem::canonical(start.program, error).string();
  if (error) {
    started.failure = start.program + ": " + error.message();
    return started;
  }
  plan.program = program;
  add_system_view(plan, program);
  plan.bind_fds.assign(plan.binds.size(), -1);
  std::vector<std::string> argv_text{plan.namespaces ? plan.program_inside : program};
  argv_text.insert(argv_text.end(), start.arguments.begin(), start.arguments.end());
  std::vector<std::string> envp_text = start.environment;
  if (std::none_of(envp_text.begin(), envp_text.end(),
                   [](const std::string& entry) { return entry.starts_with("MALLOC_ARENA_MAX="); })) {
    envp_text.push_back("MALLOC_ARENA_MAX=" + std::to_string(allocator_arenas()));
  }
  // Nothing but its filter bounds what it may open: it opens nothing once
  // warmed up.
  if (!plan.namespaces && plan.landlock == 0) envp_text.push_back(kOpensNothingAfterWarmUpEntry);
  for (std::string& text : argv_text) plan.argv.push_back(text.data());
  plan.argv.push_back(nullptr);
  for (std::string& text : envp_text) plan.envp.push_back(text.data());
  plan.envp.push_back(nullptr);
  plan.memory_bytes = start.memory_bytes;
  plan.address_space_bytes =
      start.address_space_bytes > 0 ? start.address_space_bytes : address_space_for(start.memory_bytes);
  plan.file_bytes = start.file_bytes;
  // In its own user namespace its threads are all the kernel counts;
  // without, every task of its user is, counted again at each of its
  // thread starts: the user's own programs started while it waits ready
  // (a browser, a build) must not leave it none.
  plan.threads = plan.namespaces ? kWorkerThreads
                                 : tasks_of(plan.as_root ? kNobody : ::getuid()) + 1 + kWorkerThreads + kUsersGrowth;
  started.limits = {plan.memory_bytes, plan.address_space_bytes, plan.file_bytes, plan.threads};
  plan.filters.resize(64 * 1024);

  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    started.failure = std::string("/dev/null: ") + std::strerror(errno);
    return started;
  }
  FilterPlan filters;
  filters.namespaces = plan.namespaces;
  filters.landlock = plan.landlock > 0;
  for (const int fd : start.descriptors) {
    if (fd >= 0 && is_socket(fd)) filters.sockets.push_back(static_cast<int>(plan.descriptors.size()));
    plan.descriptors.push_back(fd >= 0 ? fd : null_fd);
  }
  if (plan.descriptors.size() > 12) {
    ::close(null_fd);
    started.failure = "too many descriptors";
    return started;
  }
  if (!plan.namespaces) {
    plan.exec_fd = static_cast<int>(plan.descriptors.size()) + 2;
    plan.program_copy = unreadable_copy(program);
  }
  ExecName exec_name;
  if (!exec_name.place(plan.namespaces ? plan.program_inside : std::string())) {
    ::close(null_fd);
    started.failure = std::string("no place for its program's name: ") + std::strerror(errno);
    return started;
  }
  plan.exec_name = exec_name.get();
  filters.exec_name = plan.exec_name;
  filters.exec_fd = plan.exec_fd;

  int sync[2], errors[2];
  if (::pipe2(sync, O_CLOEXEC) != 0) {
    ::close(null_fd);
    started.failure = std::strerror(errno);
    return started;
  }
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    ::close(null_fd);
    ::close(sync[0]);
    ::close(sync[1]);
    started.failure = std::strerror(errno);
    return started;
  }
  plan.sync_fd = sync[0];
  plan.error_fd = errors[1];

  unsigned long flags = SIGCHLD;
  if (plan.namespaces) {
    flags |= CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS;
  }
  // From the starter process, KIVO's child: KIVO waits for it, limits it,
  // records it and ends it as one it started itself.
  if (in_starter_process()) flags |= CLONE_PARENT;
  // Started as the leader of its session, recorded so that KIVO's exit ends it.
  int clone_error = 0;
  auto clone_now = [&]() -> pid_t {
    const long child = ::syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr);
    if (child == 0) run_child(plan);
    clone_error = errno;
    return static_cast<pid_t>(child);
  };
  const pid_t pid = in_starter_process() ? clone_now() : kivo::runtime::start_in_recorded_group(clone_now);
  ::close(sync[0]);
  ::close(errors[1]);
  ::close(null_fd);
  auto fail = [&](std::string why) {
    ::close(sync[1]);
    ::close(errors[0]);
    if (pid > 0) {
      kill_worker(pid);
      if (in_starter_process()) leave_to_kivo_to_reap(pid);
      reap_worker(pid, Reap::Wait);
    }
    started.failure = std::move(why);
    return started;
  };
  if (pid < 0) {
    started.namespaces_refused = plan.namespaces;
    return fail(std::string("it could not be made: ") + std::strerror(clone_error));
  }
  if (plan.namespaces && plan.as_root) {
    // Root maps itself (to build the worker's view) and nobody (whom the
    // worker then becomes).
    const std::string proc = "/proc/" + std::to_string(pid) + "/";
    const std::string nobody = std::to_string(kNobody);
    const std::string map = "0 0 1\n" + nobody + " " + nobody + " 1\n";
    if (!write_whole((proc + "uid_map").c_str(), map) || !write_whole((proc + "gid_map").c_str(), map)) {
      started.namespaces_refused = true;
      return fail(std::string("its user namespace could not be mapped: ") + std::strerror(errno));
    }
  }
  // In its own pid namespace the worker is process 1.
  filters.self = plan.namespaces ? 1 : pid;
  auto rules = make_rules(filters);
  if (!rules) return fail(rules.error());
  auto lists = make_lists(filters);
  if (!lists) return fail(lists.error());
  std::vector<unsigned char> message;
  auto append = [&](const std::vector<unsigned char>& program) {
    const auto length = static_cast<uint32_t>(program.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(&length);
    message.insert(message.end(), bytes, bytes + sizeof length);
    message.insert(message.end(), program.begin(), program.end());
  };
  append(*rules);
  append(*lists);
  const auto length = static_cast<uint32_t>(message.size());
  if (::write(sync[1], &length, sizeof length) != sizeof length ||
      ::write(sync[1], message.data(), message.size()) != static_cast<ssize_t>(message.size())) {
    return fail("its plan could not be sent");
  }
  ::close(sync[1]);
  sync[1] = -1;
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(errors[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(errors[0]);
  errors[0] = -1;
  if (got == 0) {
    started.pid = pid;
    return started;
  }
  kill_worker(pid);
  if (in_starter_process()) leave_to_kivo_to_reap(pid);
  reap_worker(pid, Reap::Wait);
  started.failure = got == sizeof failure
                        ? std::string(step_name(failure.step)) + ": " + std::strerror(failure.error)
                        : std::string("it ended while starting");
  // A kernel or a container that refuses what the namespaces need.
  started.namespaces_refused = plan.namespaces && got == sizeof failure && failure.step != kExec &&
                               failure.step != kFilter && failure.step != kLimits && failure.step != kLandlock;
  return started;
}

}  // namespace

kivo::Result<pid_t> start_confined_here(const ConfinedProgram& start) {
  Layers layers = layers_to_take();
  Started started = start_once(start, layers);
  std::string refused;
  if (started.pid < 0 && started.namespaces_refused) {
    // Refused here: the other layers still hold, for this worker and the next.
    refused = started.failure;
    layers.namespaces = false;
    started = start_once(start, layers);
  }
  if (started.pid < 0) {
    return kivo::make_error("the picture worker could not be started (" + start.program + "): " + started.failure);
  }
  take_layers_started(layers, started.limits, refused);
  return started.pid;
}

}  // namespace detail

uint64_t address_space_for(uint64_t memory_bytes) {
  if (memory_bytes == 0) return 0;
  // A ready worker maps about 150 MiB beside its data (its program,
  // libraries and modules), and each of its allocator's arenas reserves
  // 64 MiB it mostly never touches (their number is held, see start_once).
  return memory_bytes + 256 * detail::kMiB + detail::allocator_arenas() * 64 * detail::kMiB;
}

kivo::Result<pid_t> start_confined(const ConfinedProgram& start) {
  if (auto started = detail::start_in_starter_process(start)) return std::move(*started);
  return detail::on_starting_thread([&start] { return detail::start_confined_here(start); });
}

}  // namespace kivo_lib::pictures
