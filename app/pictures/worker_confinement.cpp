#include "app/pictures/worker_confinement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "app/pictures/worker_opens.h"
#include "platform/runtime/process_groups.h"

namespace kivo_lib::pictures {
namespace {

// Set in the starter process (start_worker_starter): its workers are KIVO's
// children, and those it ended while starting are KIVO's to reap.
bool in_starter_process = false;
std::vector<pid_t> unreaped_starts;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Landlock's interface, written out here: the system's headers may predate
// the fields a newer kernel offers (network, scopes).
struct LandlockRulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};
struct [[gnu::packed]] LandlockPathBeneath {
  uint64_t allowed_access;
  int32_t parent_fd;
};
constexpr long kLandlockCreateRuleset = 444;
constexpr long kLandlockAddRule = 445;
constexpr long kLandlockRestrictSelf = 446;
constexpr uint32_t kLandlockRulesetVersion = 1;
constexpr int kLandlockRulePathBeneath = 1;
constexpr uint64_t kFsExecute = 1 << 0;
constexpr uint64_t kFsReadFile = 1 << 2;
constexpr uint64_t kFsReadDir = 1 << 3;

uint64_t landlock_fs_rights(int abi) {
  if (abi >= 5) return (uint64_t{1} << 16) - 1;
  if (abi >= 3) return (uint64_t{1} << 15) - 1;
  if (abi >= 2) return (uint64_t{1} << 14) - 1;
  return (uint64_t{1} << 13) - 1;
}

// With namespaces the worker's root is what it may read: Landlock takes
// every kind of write (the worker is the user in its user namespace, and
// may reopen what it is handed) and execution. Without, reads too.
uint64_t landlock_handled(int abi, bool namespaces) {
  const uint64_t all = landlock_fs_rights(abi);
  return namespaces ? all & ~(kFsReadFile | kFsReadDir) : all;
}

// The kernel's, or less where KIVO_PICTURE_LANDLOCK_ABI says (tests take a
// kernel's layers that way, per process).
int landlock_abi() {
  const long abi = ::syscall(kLandlockCreateRuleset, nullptr, 0, kLandlockRulesetVersion);
  int offered = abi < 0 ? 0 : static_cast<int>(abi);
  if (const char* cap = std::getenv("KIVO_PICTURE_LANDLOCK_ABI"); cap && *cap) {
    int most = 0;
    const std::string_view text = cap;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), most);
    if (ec == std::errc() && end == text.data() + text.size() && most >= 0) offered = std::min(offered, most);
  }
  return offered;
}

constexpr uid_t kNobody = 65534;

// The C library's allocator reserves address space for an arena for each
// thread that allocates, up to eight a core: one a core (at most 16) keeps
// that room within the address-space cap, beside the data a picture takes.
uint64_t allocator_arenas() { return std::clamp(std::thread::hardware_concurrency(), 1u, 16u); }

// The limits each worker takes beside its data, address space and file size.
// A worker holds about a dozen descriptors and makes no memory file.
constexpr uint64_t kOpenFiles = 32;
constexpr uint64_t kPendingSignals = 64;

// What the child does, all of it made before the clone: between the clone
// and the exec the child may only make system calls (KIVO has threads, and a
// lock another thread held stays held in the child).
struct Plan {
  bool namespaces = false;
  bool as_root = false;
  // Where the user is not root, the worker maps its user namespace itself.
  bool maps_itself = false;
  std::string uid_map, gid_map;
  int landlock = 0;  // the ABI, where Landlock is a layer
  std::string staging;
  std::vector<std::string> folders;                             // made in the staging root
  std::vector<std::pair<std::string, std::string>> links;       // name, target
  std::vector<std::pair<std::string, std::string>> binds;       // source, name (file or folder)
  std::vector<bool> bind_is_file;
  std::vector<int> bind_fds;  // room made before the clone
  std::vector<std::pair<std::string, uint64_t>> landlock_rules;  // path, rights
  std::string program;       // opened for the exec where there are no namespaces
  std::string program_inside;
  // What the exec names (the program inside, or "" beside its descriptor),
  // at a place chosen at random: the filter lets only this one through.
  const char* exec_name = nullptr;
  int exec_fd = -1;  // the program's descriptor where there are no namespaces
  int program_copy = -1;  // its unreadable copy, where one could be made
  std::vector<char*> argv, envp;
  std::vector<int> descriptors;
  int sync_fd = -1, error_fd = -1;
  uint64_t memory_bytes = 0, address_space_bytes = 0, file_bytes = 0, threads = 0;
  std::vector<unsigned char> filters;  // room for the filters the parent sends
};

struct ChildFailure {
  int step;
  int error;
};

enum Step : int {
  kReadPlan = 1, kIds, kMounts, kProc, kPivot, kLimits, kNoNewPrivileges, kLandlock, kFilter, kExec, kDescriptors,
  kMaps,
};

const char* step_name(int step) {
  switch (step) {
    case kReadPlan: return "waiting for its plan";
    case kIds: return "taking its user";
    case kMounts: return "making its file system";
    case kProc: return "mounting its /proc";
    case kPivot: return "entering its file system";
    case kLimits: return "taking its limits";
    case kNoNewPrivileges: return "giving up new privileges";
    case kLandlock: return "entering Landlock";
    case kFilter: return "loading its system-call filter";
    case kExec: return "starting its program";
    case kDescriptors: return "taking its descriptors";
    case kMaps: return "mapping its user namespace";
  }
  return "starting";
}

[[noreturn]] void child_failed(const Plan& plan, int step) {
  const ChildFailure failure{step, errno};
  (void)!::write(plan.error_fd, &failure, sizeof failure);
  ::_exit(127);
}

bool read_exactly(int fd, void* into, size_t length) {
  auto* bytes = static_cast<unsigned char*>(into);
  while (length > 0) {
    const ssize_t n = ::read(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// A bind mount made read-only, keeping the flags a user namespace may not drop.
bool bind_read_only(const char* source, const char* target) {
  if (::mount(source, target, nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
  struct statfs info{};
  if (::statfs(target, &info) != 0) return false;
  unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV;
  if (info.f_flags & ST_NOEXEC) flags |= MS_NOEXEC;
  if (info.f_flags & ST_NOATIME) flags |= MS_NOATIME;
  if (info.f_flags & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (info.f_flags & ST_RELATIME) flags |= MS_RELATIME;
  return ::mount(nullptr, target, nullptr, flags, nullptr) == 0;
}

// "/proc/self/fd/N", written without the heap.
void descriptor_name(int fd, char (&into)[32]) {
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + fd % 10);
    fd /= 10;
  } while (fd > 0 && count < 11);
  const char prefix[] = "/proc/self/fd/";
  size_t at = 0;
  for (; prefix[at] != '\0'; ++at) into[at] = prefix[at];
  while (count > 0) into[at++] = digits[--count];
  into[at] = '\0';
}

void make_file_system(Plan& plan) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) child_failed(plan, kMounts);
  // What is bound is opened first: the staging folder may lie on the way to
  // it (a program under /tmp), and is hidden once mounted over.
  for (size_t i = 0; i < plan.binds.size(); ++i) {
    plan.bind_fds[i] = ::open(plan.binds[i].first.c_str(), O_PATH | O_CLOEXEC);
    if (plan.bind_fds[i] < 0) child_failed(plan, kMounts);
  }
  if (::mount("kivo-picture-worker", plan.staging.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0) {
    child_failed(plan, kMounts);
  }
  if (::chdir(plan.staging.c_str()) != 0) child_failed(plan, kMounts);
  for (const std::string& folder : plan.folders) {
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) child_failed(plan, kMounts);
  }
  for (const auto& [name, target] : plan.links) {
    if (::symlink(target.c_str(), name.c_str()) != 0) child_failed(plan, kMounts);
  }
  for (size_t i = 0; i < plan.binds.size(); ++i) {
    const auto& [source, name] = plan.binds[i];
    if (plan.bind_is_file[i]) {
      const int made = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (made < 0) child_failed(plan, kMounts);
      ::close(made);
    } else if (::mkdir(name.c_str(), 0755) != 0 && errno != EEXIST) {
      child_failed(plan, kMounts);
    }
    (void)source;
    char opened[32];
    descriptor_name(plan.bind_fds[i], opened);
    if (!bind_read_only(opened, name.c_str())) child_failed(plan, kMounts);
    ::close(plan.bind_fds[i]);
  }
  // A /proc of the worker's own pid namespace: it holds the worker alone
  // (a loader that opens only names reads the picture as /proc/self/fd/N).
  if (::mount("proc", "proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr) != 0) {
    child_failed(plan, kProc);
  }
  if (::syscall(SYS_pivot_root, ".", "oldroot") != 0) child_failed(plan, kPivot);
  if (::chdir("/") != 0) child_failed(plan, kPivot);
  if (::umount2("/oldroot", MNT_DETACH) != 0) child_failed(plan, kPivot);
  (void)::rmdir("/oldroot");
  if (::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
    child_failed(plan, kPivot);
  }
}

void enter_landlock(const Plan& plan) {
  const int abi = plan.landlock;
  LandlockRulesetAttr attr{};
  const uint64_t handled = landlock_handled(abi, plan.namespaces);
  attr.handled_access_fs = handled;
  size_t size = sizeof(uint64_t);
  if (abi >= 4) {
    // Neither TCP binds nor connects are allowed.
    attr.handled_access_net = 0x3;
    size = 2 * sizeof(uint64_t);
  }
  if (abi >= 6) {
    // No abstract unix socket and no signal out of the worker's domain.
    attr.scoped = 0x3;
    size = sizeof attr;
  }
  const int ruleset = static_cast<int>(::syscall(kLandlockCreateRuleset, &attr, size, 0));
  if (ruleset < 0) child_failed(plan, kLandlock);
  for (const auto& [path, rights] : plan.landlock_rules) {
    const int at = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (at < 0) continue;  // not on this system
    struct stat info{};
    uint64_t allowed = rights & handled;
    // Folder rights on a file are refused.
    if (::fstat(at, &info) == 0 && !S_ISDIR(info.st_mode)) allowed &= ~kFsReadDir;
    const LandlockPathBeneath rule{allowed, at};
    if (allowed != 0 && ::syscall(kLandlockAddRule, ruleset, kLandlockRulePathBeneath, &rule, 0) != 0) {
      child_failed(plan, kLandlock);
    }
    ::close(at);
  }
  if (::syscall(kLandlockRestrictSelf, ruleset, 0) != 0) child_failed(plan, kLandlock);
  ::close(ruleset);
}

bool write_whole(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Its /proc files are its user's only while it is dumpable, which KIVO (and
// so the child it made) is not: for these few calls it is.
void map_itself(const Plan& plan) {
  if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) child_failed(plan, kMaps);
  if (!write_whole("/proc/self/setgroups", "deny") || !write_whole("/proc/self/uid_map", plan.uid_map) ||
      !write_whole("/proc/self/gid_map", plan.gid_map)) {
    child_failed(plan, kMaps);
  }
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) child_failed(plan, kMaps);
}

void take_ids(const Plan& plan) {
  if (!plan.as_root) return;
  // Raw calls: glibc's own would try to reach every thread of KIVO's.
  if (::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0) child_failed(plan, kIds);
  if (::syscall(SYS_setgroups, 0, nullptr) != 0) child_failed(plan, kIds);
  if (::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) child_failed(plan, kIds);
}

// Soft and hard, never above the hard limit the worker came with.
void limit(const Plan& plan, int resource, uint64_t most) {
  rlimit now{};
  if (::getrlimit(resource, &now) != 0) child_failed(plan, kLimits);
  const rlim_t value = std::min<rlim_t>(static_cast<rlim_t>(most), now.rlim_max);
  const rlimit lowered{value, value};
  if (::setrlimit(resource, &lowered) != 0) child_failed(plan, kLimits);
}

void take_limits(const Plan& plan) {
  limit(plan, RLIMIT_CORE, 0);
  if (plan.memory_bytes > 0) limit(plan, RLIMIT_DATA, plan.memory_bytes);
  // Every mapping counts here, those RLIMIT_DATA leaves out (stacks, shared
  // and file mappings) too.
  if (plan.address_space_bytes > 0) limit(plan, RLIMIT_AS, plan.address_space_bytes);
  limit(plan, RLIMIT_STACK, kWorkerStackBytes);
  limit(plan, RLIMIT_NPROC, plan.threads);
  limit(plan, RLIMIT_NOFILE, kOpenFiles);
  if (plan.file_bytes > 0) limit(plan, RLIMIT_FSIZE, plan.file_bytes);
  limit(plan, RLIMIT_MEMLOCK, 0);
  limit(plan, RLIMIT_MSGQUEUE, 0);
  limit(plan, RLIMIT_SIGPENDING, kPendingSignals);
  limit(plan, RLIMIT_RTPRIO, 0);
  limit(plan, RLIMIT_NICE, 0);
}

void load_filter(const Plan& plan, const unsigned char* bytes, uint32_t length) {
  const sock_fprog filter{static_cast<unsigned short>(length / sizeof(sock_filter)),
                          reinterpret_cast<sock_filter*>(const_cast<unsigned char*>(bytes))};
  // The worker keeps the speculation defences it had without a filter (the
  // kernel would otherwise turn on one that slows every picture); it holds
  // no secret beside its picture.
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &filter) != 0 &&
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) {
    child_failed(plan, kFilter);
  }
}

[[noreturn]] void run_child(Plan& plan) {
  // Not the starter it was copied from, to whoever lists KIVO's children.
  ::prctl(PR_SET_NAME, kWorkerStartingName, 0, 0, 0);
  // The worker's descriptors at 0, 1, 2, ..., then the two of the start and
  // the program's; nothing else of KIVO's.
  const int count = static_cast<int>(plan.descriptors.size());
  std::array<int, 16> moved{};
  const int base = count + 3;
  for (int i = 0; i < count; ++i) {
    moved[static_cast<size_t>(i)] = ::fcntl(plan.descriptors[static_cast<size_t>(i)], F_DUPFD, base + 16);
    if (moved[static_cast<size_t>(i)] < 0) child_failed(plan, kDescriptors);
  }
  // The program's unreadable copy, out of the way too, for its number.
  const int copy = plan.program_copy >= 0 ? ::fcntl(plan.program_copy, F_DUPFD, base + 16) : -1;
  if (plan.program_copy >= 0 && copy < 0) child_failed(plan, kDescriptors);
  const int sync = ::fcntl(plan.sync_fd, F_DUPFD, base + 16);
  const int error = ::fcntl(plan.error_fd, F_DUPFD, base + 16);
  if (sync < 0 || error < 0 || ::dup2(error, count + 1) < 0) child_failed(plan, kDescriptors);
  plan.error_fd = count + 1;
  if (::dup2(sync, count) < 0) child_failed(plan, kDescriptors);
  plan.sync_fd = count;
  for (int i = 0; i < count; ++i) {
    if (::dup2(moved[static_cast<size_t>(i)], i) < 0) child_failed(plan, kDescriptors);
  }
  // The exec's number (base - 1) holds the copy where there is one.
  if (copy >= 0 && ::dup3(copy, plan.exec_fd, O_CLOEXEC) < 0) child_failed(plan, kDescriptors);
  const int kept = copy >= 0 ? base : base - 1;
  if (::syscall(SYS_close_range, kept, ~0U, 0) != 0) {
    for (int fd = kept; fd < 65536; ++fd) ::close(fd);
  }
  ::fcntl(plan.error_fd, F_SETFD, FD_CLOEXEC);
  if (plan.maps_itself) map_itself(plan);

  // The parent has written the maps of the user namespace when the filters come.
  uint32_t filter_bytes = 0;
  if (!read_exactly(plan.sync_fd, &filter_bytes, sizeof filter_bytes) || filter_bytes == 0 ||
      filter_bytes > plan.filters.size() || !read_exactly(plan.sync_fd, plan.filters.data(), filter_bytes)) {
    child_failed(plan, kReadPlan);
  }
  ::close(plan.sync_fd);
  // A session of its own: a signal to its group reaches no process of KIVO's.
  ::setsid();

  if (plan.namespaces) {
    make_file_system(plan);
  } else if (plan.program_copy < 0) {
    // At the number the filter lets the exec take (where the unreadable
    // copy, see unreadable_copy, could not be made).
    const int program = ::open(plan.program.c_str(), O_PATH | O_CLOEXEC);
    if (program < 0) child_failed(plan, kExec);
    if (::dup3(program, plan.exec_fd, O_CLOEXEC) < 0) child_failed(plan, kExec);
    ::close(program);
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_failed(plan, kNoNewPrivileges);
  if (plan.landlock > 0) enter_landlock(plan);
  take_ids(plan);
  // Ends with KIVO, however KIVO ends (set after the change of user, which
  // clears it; the thread that started it lives as long as KIVO).
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_failed(plan, kLimits);
  take_limits(plan);
  // Writing past the file limit fails instead of ending the worker.
  ::signal(SIGXFSZ, SIG_IGN);

  // Two filters: the rules of libseccomp's, and the lists of what an
  // argument may be.
  uint32_t first = 0;
  if (filter_bytes < 2 * sizeof first) child_failed(plan, kReadPlan);
  std::memcpy(&first, plan.filters.data(), sizeof first);
  if (first == 0 || first > filter_bytes - 2 * sizeof first) child_failed(plan, kReadPlan);
  uint32_t second = 0;
  std::memcpy(&second, plan.filters.data() + sizeof first + first, sizeof second);
  if (second == 0 || second != filter_bytes - 2 * sizeof first - first) child_failed(plan, kReadPlan);
  load_filter(plan, plan.filters.data() + sizeof first, first);
  load_filter(plan, plan.filters.data() + 2 * sizeof first + first, second);
  if (plan.namespaces) {
    ::syscall(SYS_execve, plan.exec_name, plan.argv.data(), plan.envp.data());
  } else {
    ::syscall(SYS_execveat, static_cast<long>(plan.exec_fd), plan.exec_name, plan.argv.data(), plan.envp.data(),
              static_cast<long>(AT_EMPTY_PATH));
  }
  child_failed(plan, kExec);
}

// What the filters are made from.
struct FilterPlan {
  pid_t self = 0;  // the worker as it sees itself
  bool namespaces = false;
  bool landlock = false;
  const char* exec_name = nullptr;
  int exec_fd = -1;
  std::vector<int> sockets;  // the worker's descriptors it may send on
};

kivo::Result<std::vector<unsigned char>> exported(scmp_filter_ctx filter) {
  const int memory = ::memfd_create("kivo-filter", MFD_CLOEXEC);
  if (memory < 0 || seccomp_export_bpf(filter, memory) != 0) {
    if (memory >= 0) ::close(memory);
    return kivo::make_error("the system-call filter could not be made");
  }
  const off_t size = ::lseek(memory, 0, SEEK_END);
  std::vector<unsigned char> bytes(size > 0 ? static_cast<size_t>(size) : 0);
  const bool read = size > 0 && ::pread(memory, bytes.data(), bytes.size(), 0) == size;
  ::close(memory);
  if (!read) return kivo::make_error("the system-call filter could not be made");
  return bytes;
}

// The rules: everything a picture library does is allowed; what reaches
// beyond the worker or changes a file is refused with EPERM (ENOSYS where
// the C library then takes an older call). Each holds without the other
// layers.
kivo::Result<std::vector<unsigned char>> make_rules(const FilterPlan& plan) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (!filter) return kivo::make_error("the system-call filter could not be made");
  // A tree of comparisons, not a list: each of the worker's many calls
  // passes the filter.
  (void)seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2);
  const uint32_t refused = SCMP_ACT_ERRNO(EPERM);
  constexpr std::array kRefused = {
      // Sockets, processes, tracing, mounts, the kernel's own.
      "socket", "socketpair", "connect", "bind", "listen", "accept", "accept4",
      "fork", "vfork", "ptrace", "process_vm_readv", "process_vm_writev", "kcmp",
      "pidfd_open", "pidfd_getfd", "pidfd_send_signal", "tkill", "process_madvise", "process_mrelease",
      "mount", "umount2", "pivot_root", "chroot", "unshare", "setns", "open_tree", "move_mount",
      "fsopen", "fsconfig", "fsmount", "fspick", "mount_setattr",
      // Counts shared with the whole machine or with every process of the
      // user, which one worker could take for all of them: Linux AIO
      // (fs.aio-max-nr, one count for the machine); io_uring (its rings are
      // locked memory and its workers threads beside the worker's own);
      // inotify and fanotify (instances and watches are the user's:
      // max_user_instances, max_user_watches); keys (the user's key quota and
      // keyrings shared with the user's sessions); perf events and BPF
      // (locked memory of the user, the machine's counters); userfaultfd
      // (holds another thread's fault, and the pages it fills count nowhere);
      // secret memory (locked, outside the worker's data). What is left is
      // bounded by the worker's own limits: pipes (the user's pipe pages) by
      // its open files, with F_SETPIPE_SZ refused in the lists; epoll's
      // watches (the user's) by its open files; pending signals by its own
      // RLIMIT_SIGPENDING; message queues and locked memory by their limits
      // of 0.
      "io_setup", "io_destroy", "io_submit", "io_cancel", "io_getevents", "io_pgetevents",
      "io_uring_setup", "io_uring_enter", "io_uring_register",
      "inotify_init", "inotify_init1", "inotify_add_watch", "fanotify_init", "fanotify_mark",
      "keyctl", "add_key", "request_key",
      "bpf", "perf_event_open", "userfaultfd", "memfd_secret",
      "kexec_load", "kexec_file_load", "init_module", "finit_module", "delete_module", "reboot",
      "swapon", "swapoff", "syslog", "acct", "quotactl", "quotactl_fd", "open_by_handle_at",
      "name_to_handle_at", "lookup_dcookie", "uselib", "ioperm", "iopl", "vhangup", "settimeofday",
      "clock_settime", "clock_adjtime", "adjtimex", "sethostname", "setdomainname", "personality",
      // System V and POSIX IPC: another program's memory, queues and semaphores.
      "shmget", "shmat", "shmdt", "shmctl", "msgget", "msgsnd", "msgrcv", "msgctl",
      "semget", "semop", "semtimedop", "semctl",
      "mq_open", "mq_unlink", "mq_timedsend", "mq_timedreceive", "mq_notify", "mq_getsetattr",
      // Any change to a file: its name, links, mode, owner, attributes,
      // times, locks and leases (fcntl's are in the lists).
      "creat", "truncate", "rename", "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat",
      "symlink", "symlinkat", "mkdir", "mkdirat", "rmdir", "mknod", "mknodat",
      "chmod", "fchmod", "fchmodat", "fchmodat2", "chown", "fchown", "lchown", "fchownat",
      "setxattr", "lsetxattr", "fsetxattr", "removexattr", "lremovexattr", "fremovexattr",
      "utime", "utimes", "futimesat", "utimensat", "flock",
  };
  // Calls newer than libseccomp's table, by their number (the same on every
  // architecture): setxattrat, removexattrat, open_tree_attr, file_setattr.
  constexpr std::array<int, 4> kRefusedNumbers = {463, 466, 467, 469};
  bool ok = true;
  for (const char* name : kRefused) {
    const int number = seccomp_syscall_resolve_name(name);
    if (number == __NR_SCMP_ERROR) continue;
    ok = ok && seccomp_rule_add(filter, refused, number, 0) == 0;
  }
  for (const int number : kRefusedNumbers) ok = ok && seccomp_rule_add(filter, refused, number, 0) == 0;
  // The C library takes openat when openat2 is not there.
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), seccomp_syscall_resolve_name("openat2"), 0) == 0;
  // Opened for reading only: nothing created, truncated or written through
  // a name (the picture reopened by /proc/self/fd/N among them).
  for (const int flag : {O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND}) {
    const auto bit = static_cast<scmp_datum_t>(flag);
    ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(open), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, bit, bit)) == 0;
    ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(openat), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, bit, bit)) == 0;
  }
  // Threads only, never a new process.
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)) == 0;
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  // No program but its own: the exec names what was placed for it.
  const auto exec_name = static_cast<scmp_datum_t>(reinterpret_cast<uintptr_t>(plan.exec_name));
  if (plan.exec_fd >= 0) {
    ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(execve), 0) == 0;
    ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(execveat), 1,
                                SCMP_A0_32(SCMP_CMP_NE, static_cast<uint32_t>(plan.exec_fd))) == 0;
    ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(execveat), 1, SCMP_A1(SCMP_CMP_NE, exec_name)) == 0;
  } else {
    ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(execveat), 0) == 0;
    ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(execve), 1, SCMP_A0(SCMP_CMP_NE, exec_name)) == 0;
  }
  // Signals to itself only.
  const auto self = static_cast<scmp_datum_t>(plan.self);
  for (const int call : {SCMP_SYS(kill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo)}) {
    ok = ok && seccomp_rule_add(filter, refused, call, 1, SCMP_A0(SCMP_CMP_NE, self)) == 0;
  }
  // Priorities, placement and limits of itself only (0: the caller).
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(setpriority), 1, SCMP_A0(SCMP_CMP_NE, PRIO_PROCESS)) == 0;
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(setpriority), 1, SCMP_A1(SCMP_CMP_NE, 0)) == 0;
  constexpr scmp_datum_t kIoprioWhoProcess = 1;
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(ioprio_set), 1, SCMP_A0(SCMP_CMP_NE, kIoprioWhoProcess)) == 0;
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(ioprio_set), 1, SCMP_A1(SCMP_CMP_NE, 0)) == 0;
  for (const int call : {SCMP_SYS(sched_setparam), SCMP_SYS(sched_setscheduler), SCMP_SYS(sched_setaffinity),
                         SCMP_SYS(sched_setattr), SCMP_SYS(prlimit64), SCMP_SYS(migrate_pages), SCMP_SYS(move_pages),
                         SCMP_SYS(get_robust_list)}) {
    ok = ok && seccomp_rule_add(filter, refused, call, 1, SCMP_A0(SCMP_CMP_NE, 0)) == 0;
  }
  // It keeps ending with KIVO.
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(prctl), 1, SCMP_A0_32(SCMP_CMP_EQ, PR_SET_PDEATHSIG)) == 0;
  // No signal by way of a descriptor: O_ASYNC (its owner and signal are
  // refused in the lists).
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(fcntl), 2, SCMP_A1_32(SCMP_CMP_EQ, F_SETFL),
                              SCMP_A2(SCMP_CMP_MASKED_EQ, O_ASYNC, O_ASYNC)) == 0;
  // Sent to no address (the descriptors are in the lists).
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(sendto), 1, SCMP_A4(SCMP_CMP_NE, 0)) == 0;
  // Memory outside its data cap that the address-space cap alone would not
  // bound as tightly: shared anonymous mappings and mappings that grow down.
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(mmap), 1,
                              SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_SHARED | MAP_ANONYMOUS, MAP_SHARED | MAP_ANONYMOUS)) == 0;
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(mmap), 1,
                              SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_GROWSDOWN, MAP_GROWSDOWN)) == 0;
  // No memory file of its own: each would hold up to its file-size limit
  // without a mapping, beside every cap (a loader that reopens the picture
  // by name is handed a sealed copy by KIVO instead).
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(memfd_create), 0) == 0;
  if (!ok) {
    seccomp_release(filter);
    return kivo::make_error("the system-call filter could not be made");
  }
  auto bytes = exported(filter);
  seccomp_release(filter);
  return bytes;
}

// A filter of a few instructions where libseccomp's rules cannot say it:
// what an argument may be, out of a list.
class ListFilter {
 public:
  // Calls to `call` pass when its argument `arg` (the low 32 bits, as the
  // kernel reads an int) is one of `allowed`; others are answered `error`.
  void add(int call, int arg, std::vector<uint32_t> allowed, int error) {
    lists_.push_back({call, arg, std::move(allowed), error});
  }

  std::vector<unsigned char> program() const {
    std::vector<sock_filter> code;
    auto load = [&](uint32_t offset) { code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); };
    auto answer = [&](uint32_t action) { code.push_back(BPF_STMT(BPF_RET | BPF_K, action)); };
    // Another architecture's calls are the rules' to end.
    load(offsetof(seccomp_data, arch));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, seccomp_arch_native(), 1, 0));
    answer(SECCOMP_RET_ALLOW);
    load(offsetof(seccomp_data, nr));
    // One jump to each list, patched once the lists' places are known.
    std::vector<size_t> jumps;
    for (const List& list : lists_) {
      jumps.push_back(code.size());
      code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(list.call), 0, 0));
    }
    answer(SECCOMP_RET_ALLOW);
    for (size_t i = 0; i < lists_.size(); ++i) {
      const List& list = lists_[i];
      // A jump reaches 255 instructions at most: the lists are far shorter.
      if (code.size() - jumps[i] - 1 > 255) return {};
      code[jumps[i]].jt = static_cast<uint8_t>(code.size() - jumps[i] - 1);
      load(static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * list.arg + low_word()));
      const size_t values = list.allowed.size();
      for (size_t v = 0; v < values; ++v) {
        // To the ALLOW after the refusal.
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, list.allowed[v], static_cast<uint8_t>(values - v), 0));
      }
      answer(SECCOMP_RET_ERRNO | static_cast<uint32_t>(list.error));
      answer(SECCOMP_RET_ALLOW);
    }
    std::vector<unsigned char> bytes(code.size() * sizeof(sock_filter));
    std::memcpy(bytes.data(), code.data(), bytes.size());
    return bytes;
  }

 private:
  struct List {
    int call;
    int arg;
    std::vector<uint32_t> allowed;
    int error;
  };
  static uint32_t low_word() { return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4; }
  std::vector<List> lists_;
};

kivo::Result<std::vector<unsigned char>> make_lists(const FilterPlan& plan) {
  ListFilter lists;
  // fcntl: descriptors and their flags, and what only reads; no lock, lease,
  // owner, signal, notification, seal or hint.
  lists.add(SCMP_SYS(fcntl), 1,
            {F_DUPFD, F_DUPFD_CLOEXEC, F_GETFD, F_SETFD, F_GETFL, F_SETFL, F_GETLK, F_OFD_GETLK, F_GETOWN,
             F_GETOWN_EX, F_GETSIG, F_GETLEASE, F_GETPIPE_SZ, F_GET_SEALS, F_GET_RW_HINT, F_GET_FILE_RW_HINT},
            EPERM);
  // ioctl: what asks a descriptor, never what sets an owner, a signal, or a
  // file's flags or attributes; a request not here is one the descriptor
  // does not take.
  lists.add(SCMP_SYS(ioctl), 1, {TCGETS, TIOCGWINSZ, FIONREAD, FIONBIO, FIOCLEX, FIONCLEX}, ENOTTY);
  // Sent only on the sockets it was handed.
  std::vector<uint32_t> sockets(plan.sockets.begin(), plan.sockets.end());
  for (const int call : {SCMP_SYS(sendto), SCMP_SYS(sendmsg), SCMP_SYS(sendmmsg)}) lists.add(call, 0, sockets, EPERM);
  auto program = lists.program();
  if (program.empty()) return kivo::make_error("the system-call filter could not be made");
  return program;
}

bool write_text(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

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

struct Layers {
  bool namespaces = true;
  int landlock = 0;
};

// What a worker's start took, for the line that says it.
struct Limits {
  uint64_t data = 0, address_space = 0, file = 0, threads = 0;
};

// What the layers came to: decided at the first start, logged once.
struct Decision {
  std::mutex mu;
  bool decided = false;
  bool relaunched = false;  // the image before, or the starter process, logged it
  Layers layers;
  std::string said;
  std::string said_by_starter;  // what the starter process's workers run under
};
Decision& decision() {
  static Decision* d = new Decision;
  return *d;
}

bool namespaces_wanted() {
  const char* forced = std::getenv("KIVO_PICTURE_NAMESPACES");
  return !(forced && std::string_view(forced) == "0");
}

std::string mebibytes(uint64_t bytes) { return std::to_string(bytes / kMiB) + " MiB"; }

std::string describe(const Layers& layers, const Limits& limits) {
  std::string text = layers.namespaces ? "user, mount, pid, network, IPC and UTS namespaces" : "no namespaces";
  if (layers.landlock > 0) {
    text += ", Landlock (ABI " + std::to_string(layers.landlock) + ": ";
    text += layers.namespaces ? "no write" : "reads beneath the system's libraries only, no write";
    text += ", execution of the program only";
    if (layers.landlock >= 4) text += ", no TCP";
    if (layers.landlock >= 6) text += ", no abstract unix socket or signal out";
    text += ")";
  } else {
    text += ", no Landlock";
  }
  text += ", a system-call filter, no new privileges";
  // Without either, nothing but the filter keeps the user's files from it.
  if (!layers.namespaces && layers.landlock == 0) {
    text += ", no file opened by name once warmed up (a loader that opens its picture by name gets the descriptor "
            "it was handed)";
  }
  text += "; limits: ";
  text += limits.data > 0 ? "data " + mebibytes(limits.data) : "data unlimited";
  text += limits.address_space > 0 ? ", address space " + mebibytes(limits.address_space) : ", address space unlimited";
  text += ", stack " + mebibytes(kWorkerStackBytes);
  text += layers.namespaces ? ", " + std::to_string(limits.threads) + " threads"
                            : ", threads " + std::to_string(kWorkerThreads) + " above its user's tasks";
  if (limits.file > 0) text += ", file size " + mebibytes(limits.file);
  text += ", " + std::to_string(kOpenFiles) + " open files, " + std::to_string(kPendingSignals) +
          " pending signals, no locked memory, message queues or core files";
  return text;
}

// The folders of the system the worker's libraries and modules come from.
void add_system_view(Plan& plan, const std::string& program) {
  namespace fs = std::filesystem;
  std::error_code error;
  plan.folders = {"usr", "etc", "dev", "proc", "oldroot"};
  plan.binds.push_back({"/usr", "usr"});
  plan.bind_is_file.push_back(false);
  for (const char* top : {"lib", "lib64", "lib32", "libx32"}) {
    const fs::path at = fs::path("/") / top;
    const auto status = fs::symlink_status(at, error);
    if (error || !fs::exists(status)) {
      error.clear();
      continue;
    }
    if (fs::is_symlink(status)) {
      plan.links.push_back({top, fs::read_symlink(at, error).string()});
    } else if (fs::is_directory(status)) {
      plan.binds.push_back({at.string(), top});
      plan.bind_is_file.push_back(false);
    }
    error.clear();
  }
  for (const char* file : {"/etc/ld.so.cache"}) {
    if (fs::is_regular_file(file, error)) {
      plan.binds.push_back({file, std::string(file).substr(1)});
      plan.bind_is_file.push_back(true);
    }
  }
  for (const char* folder : {"/etc/ImageMagick-6", "/etc/ImageMagick-7", "/etc/fonts"}) {
    if (fs::is_directory(folder, error)) {
      plan.binds.push_back({folder, std::string(folder).substr(1)});
      plan.bind_is_file.push_back(false);
    }
  }
  plan.binds.push_back({"/dev/null", "dev/null"});
  plan.bind_is_file.push_back(true);
  // At its own name, which its process is known by.
  const std::string name = std::filesystem::path(program).filename().string();
  plan.binds.push_back({program, name});
  plan.bind_is_file.push_back(true);
  plan.program_inside = "/" + name;

  // Landlock names the same things where the worker sees them: with
  // namespaces only what runs (the rest is not Landlock's there).
  const uint64_t read = kFsReadFile | kFsReadDir;
  if (!plan.namespaces) {
    for (const char* path : {"/usr", "/lib", "/lib64", "/lib32", "/libx32", "/etc/ld.so.cache", "/etc/ImageMagick-6",
                             "/etc/ImageMagick-7", "/etc/fonts"}) {
      plan.landlock_rules.push_back({path, read});
    }
  }
  plan.landlock_rules.push_back({plan.namespaces ? plan.program_inside : program, kFsReadFile | kFsExecute});
  // The kernel opens the program's interpreter for it (beneath /usr or
  // /lib, the same path inside the worker's root).
  for (const char* loader : {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1"}) {
    const auto real = fs::canonical(loader, error);
    if (!error) plan.landlock_rules.push_back({real.string(), kFsReadFile | kFsExecute});
    error.clear();
  }
}

std::string staging_folder() {
  for (const char* folder : {"/tmp", "/mnt", "/run", "/var/tmp"}) {
    struct stat info{};
    if (::stat(folder, &info) == 0 && S_ISDIR(info.st_mode)) return folder;
  }
  return "/tmp";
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
  // without, every task of its user is.
  plan.threads = plan.namespaces ? kWorkerThreads : tasks_of(plan.as_root ? kNobody : ::getuid()) + 1 + kWorkerThreads;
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
  if (in_starter_process) flags |= CLONE_PARENT;
  // Started as the leader of its session, recorded so that KIVO's exit ends it.
  int clone_error = 0;
  auto clone_now = [&]() -> pid_t {
    const long child = ::syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr);
    if (child == 0) run_child(plan);
    clone_error = errno;
    return static_cast<pid_t>(child);
  };
  const pid_t pid = in_starter_process ? clone_now() : kivo::runtime::start_in_recorded_group(clone_now);
  ::close(sync[0]);
  ::close(errors[1]);
  ::close(null_fd);
  auto fail = [&](std::string why) {
    ::close(sync[1]);
    ::close(errors[0]);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      if (in_starter_process) unreaped_starts.push_back(pid);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      kivo::runtime::forget_process_group(pid);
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
    if (!write_text(proc + "uid_map", map) || !write_text(proc + "gid_map", map)) {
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
  ::kill(pid, SIGKILL);
  if (in_starter_process) unreaped_starts.push_back(pid);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  kivo::runtime::forget_process_group(pid);
  started.failure = got == sizeof failure
                        ? std::string(step_name(failure.step)) + ": " + std::strerror(failure.error)
                        : std::string("it ended while starting");
  // A kernel or a container that refuses what the namespaces need.
  started.namespaces_refused = plan.namespaces && got == sizeof failure && failure.step != kExec &&
                               failure.step != kFilter && failure.step != kLimits && failure.step != kLandlock;
  return started;
}

}  // namespace

uint64_t address_space_for(uint64_t memory_bytes) {
  if (memory_bytes == 0) return 0;
  // A ready worker maps about 150 MiB beside its data (its program,
  // libraries and modules), and each of its allocator's arenas reserves
  // 64 MiB it mostly never touches (their number is held, see start_once).
  return memory_bytes + 256 * kMiB + allocator_arenas() * 64 * kMiB;
}

std::string confinement_in_use() {
  Decision& d = decision();
  std::lock_guard lock(d.mu);
  if (d.decided) return d.said;
  return d.said_by_starter.empty() ? "not decided yet" : d.said_by_starter;
}

std::string confinement_in_plain_words(std::string_view line) {
  if (line.starts_with("user, mount, pid")) {
    return "Full: each picture is read in a sealed-off process that sees none of your files and can change nothing.";
  }
  if (!line.starts_with("no namespaces")) return "Decided when KIVO reads its first picture.";
  if (line.find("Landlock (ABI") != std::string_view::npos) {
    return "Partial: this system does not let KIVO seal off the processes that read pictures (it refuses them "
           "user namespaces). Pictures are still read in separate processes that open only the system's libraries "
           "and their picture, and can change nothing. For full protection, allow unprivileged user namespaces on "
           "this system.";
  }
  return "Partial: this system offers KIVO neither user namespaces nor Landlock to seal off the processes that read "
         "pictures. Pictures are still read in separate processes that open none of your files and can change "
         "nothing. For full protection, allow unprivileged user namespaces on this system, or use a Linux kernel "
         "with Landlock (5.13 or later).";
}

void confinement_logged_before_relaunch() {
  Decision& d = decision();
  std::lock_guard lock(d.mu);
  d.relaunched = true;
}

namespace {

// Workers end when the thread that started them ends (their parent-death
// signal): one thread, as long-lived as KIVO, starts them all.
class Starter {
 public:
  kivo::Result<pid_t> run(const std::function<kivo::Result<pid_t>()>& job) {
    std::packaged_task<kivo::Result<pid_t>()> task(job);
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
      jobs_.push_back(std::move(task));
    }
    changed_.notify_one();
    return result.get();
  }

 private:
  [[noreturn]] void serve() {
    while (true) {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return !jobs_.empty(); });
      auto task = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::packaged_task<kivo::Result<pid_t>()>> jobs_;
  std::thread thread_;
};

// Never destroyed: its thread runs until the process ends.
Starter& starter() {
  static Starter* s = new Starter;
  return *s;
}

kivo::Result<pid_t> start_confined_here(const ConfinedProgram& start);

}  // namespace

namespace {

// The starter process: this program again, started at KIVO's start, which
// starts the workers. Each start forks the process it is made from: the
// kernel copies that process's page tables and leaves each of its pages to
// fault on its next write; from KIVO, every start left the picture asked
// next milliseconds slower.
struct StarterLink {
  std::mutex mu;
  bool wanted = false;  // this program is its own starter (start_worker_starter)
  bool tried = false;   // started once: never again once it has gone
  int socket = -1;
  pid_t pid = 0;
};
StarterLink& starter_link() {
  static StarterLink* link = new StarterLink;
  return *link;
}

constexpr size_t kMostStartBytes = 64 * 1024;
constexpr size_t kMostStartDescriptors = 16;

void put_number(std::string& out, uint64_t value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); }
void put_text(std::string& out, std::string_view text) {
  put_number(out, text.size());
  out.append(text);
}

struct StartReader {
  std::string_view in;
  bool ok = true;
  uint64_t number() {
    uint64_t value = 0;
    if (in.size() < sizeof value) {
      ok = false;
      return 0;
    }
    std::memcpy(&value, in.data(), sizeof value);
    in.remove_prefix(sizeof value);
    return value;
  }
  std::string text() {
    const uint64_t length = number();
    if (!ok || length > in.size()) {
      ok = false;
      return {};
    }
    std::string value(in.substr(0, length));
    in.remove_prefix(length);
    return value;
  }
  std::vector<std::string> texts() {
    const uint64_t count = number();
    std::vector<std::string> values;
    for (uint64_t i = 0; ok && i < count && i < kMostStartBytes; ++i) values.push_back(text());
    return values;
  }
};

void put_texts(std::string& out, const std::vector<std::string>& texts) {
  put_number(out, texts.size());
  for (const std::string& text : texts) put_text(out, text);
}

bool send_start_message(int socket, const std::string& bytes, const std::vector<int>& fds) {
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostStartDescriptors)] = {};
  if (!fds.empty()) {
    if (fds.size() > kMostStartDescriptors) return false;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t sent;
  do {
    sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(bytes.size());
}

// One message and its descriptors (close-on-exec, the caller's); false when
// the other end has gone or sent what does not fit.
bool receive_start_message(int socket, std::string& bytes, std::vector<int>& fds) {
  bytes.resize(kMostStartBytes + 1);
  iovec part{bytes.data(), bytes.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostStartDescriptors)] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  if (got <= 0 || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    for (const int fd : fds) ::close(fd);
    fds.clear();
    return false;
  }
  bytes.resize(static_cast<size_t>(got));
  return true;
}

[[noreturn]] void serve_starts(int socket) {
  const char* hook = std::getenv("KIVO_PICTURE_STARTER_ENDS_BEFORE_REPLY");
  const bool ends_before_its_reply = hook && std::string_view(hook) == "1";
  while (true) {
    std::string bytes;
    std::vector<int> fds;
    if (!receive_start_message(socket, bytes, fds)) ::_exit(0);
    StartReader read{bytes};
    ConfinedProgram program;
    program.program = read.text();
    program.arguments = read.texts();
    program.environment = read.texts();
    const uint64_t descriptors = read.number();
    size_t next = 0;
    for (uint64_t i = 0; read.ok && i < descriptors && i < kMostStartDescriptors; ++i) {
      const bool given = read.number() != 0;
      if (given && next >= fds.size()) read.ok = false;
      program.descriptors.push_back(given && read.ok ? fds[next++] : -1);
    }
    program.memory_bytes = read.number();
    program.address_space_bytes = read.number();
    program.file_bytes = read.number();
    unreaped_starts.clear();
    const kivo::Result<pid_t> started =
        read.ok && next == fds.size() ? start_confined_here(program) : kivo::make_error("its start could not be read");
    for (const int fd : fds) ::close(fd);
    // Tests only: lost exactly between a worker made and its reply.
    if (started && ends_before_its_reply) ::_exit(0);
    std::string reply;
    put_number(reply, started ? static_cast<uint64_t>(*started) : 0);
    put_text(reply, started ? std::string() : started.error());
    std::vector<std::string> unreaped;
    for (const pid_t pid : unreaped_starts) unreaped.push_back(std::to_string(pid));
    put_texts(reply, unreaped);
    {
      Decision& d = decision();
      std::lock_guard lock(d.mu);
      put_number(reply, d.decided ? 1 : 0);
      put_text(reply, d.said);
    }
    if (!send_start_message(socket, reply, {})) ::_exit(0);
  }
}

// Nothing when there is no starter process; its answer otherwise.
void spawn_starter(StarterLink& link);

// The clock a process's start time in /proc/PID/stat counts.
uint64_t ticks_since_boot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto tick = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<uint64_t>(now.tv_sec) * tick + static_cast<uint64_t>(now.tv_nsec) * tick / 1000000000u;
}

// The last workers the starter answered for (with the link's lock held):
// none of them is a worker a lost start left.
std::array<pid_t, 64> answered_pids{};
size_t answered_next = 0;
void remember_answered(pid_t pid) {
  answered_pids[answered_next++ % answered_pids.size()] = pid;
}

// This process's children started at `since` or later that are workers
// being started or running (their name: kivo-starting, the program's, or
// the descriptor's number a copy of the program is run from until it names
// itself), and that the starter never answered for: ended and reaped.
void end_workers_started_since(uint64_t since, const std::string& program) {
  const std::string name = std::filesystem::path(program).filename().string().substr(0, 15);
  std::error_code error;
  std::vector<pid_t> left;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child = 0; list >> child;) {
      if (std::find(answered_pids.begin(), answered_pids.end(), child) != answered_pids.end()) continue;
      std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
      std::string line;
      std::getline(stat, line);
      const auto open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      const std::string comm = line.substr(open + 1, close - open - 1);
      const bool digits = !comm.empty() && std::all_of(comm.begin(), comm.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (comm != kWorkerStartingName && comm != name && !digits) continue;
      // The 22nd field, the 20th after the name: its start.
      std::istringstream fields(line.substr(close + 2));
      std::string field;
      for (int i = 0; i < 19 && fields >> field; ++i) {
      }
      uint64_t started = 0;
      if (!(fields >> started) || started < since) continue;
      left.push_back(child);
    }
  }
  for (const pid_t child : left) {
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::optional<kivo::Result<pid_t>> start_in_starter_process(const ConfinedProgram& start) {
  StarterLink& link = starter_link();
  std::lock_guard lock(link.mu);
  // Started at the first worker's start, not with the program: its start
  // would compete with the program's.
  if (link.wanted && !link.tried) {
    starter().run([&link]() -> kivo::Result<pid_t> {
      spawn_starter(link);
      return link.pid;
    });
  }
  if (link.socket < 0) return std::nullopt;
  std::string request;
  put_text(request, start.program);
  put_texts(request, start.arguments);
  put_texts(request, start.environment);
  put_number(request, start.descriptors.size());
  std::vector<int> fds;
  for (const int fd : start.descriptors) {
    put_number(request, fd >= 0 ? 1 : 0);
    if (fd >= 0) fds.push_back(fd);
  }
  put_number(request, start.memory_bytes);
  put_number(request, start.address_space_bytes);
  put_number(request, start.file_bytes);
  std::string reply;
  std::vector<int> none;
  const uint64_t asked_at = ticks_since_boot();
  const bool answered = send_start_message(link.socket, request, fds) && receive_start_message(link.socket, reply, none);
  for (const int fd : none) ::close(fd);
  StartReader read{reply};
  const auto pid = static_cast<pid_t>(read.number());
  const std::string failure = read.text();
  const std::vector<std::string> unreaped = read.texts();
  const bool decided = read.number() != 0;
  const std::string said = read.text();
  if (!answered || !read.ok || pid < 0) {
    // It has ended (killed, or past a limit): KIVO starts them itself from now on.
    ::close(link.socket);
    link.socket = -1;
    ::kill(link.pid, SIGKILL);
    while (::waitpid(link.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::cerr << "the picture workers' starter has ended: KIVO starts them itself from now on" << std::endl;
    // It may have made a worker on the descriptors it was handed before it
    // ended: that worker is ended and reaped here, and the start is made
    // again on fresh descriptors by the caller (two workers on one socket
    // would each take the other's requests).
    if (answered) return std::nullopt;
    end_workers_started_since(asked_at, start.program);
    return kivo::Result<pid_t>(kivo::make_error(kStartLostWithTheStarter));
  }
  remember_answered(pid);
  for (const std::string& text : unreaped) {
    const pid_t ended = static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
    if (ended <= 0) continue;
    while (::waitpid(ended, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (decided) {
    // Its layers stay this process's own to decide, should it start workers itself.
    Decision& d = decision();
    std::lock_guard decision_lock(d.mu);
    d.said_by_starter = said;
    d.relaunched = true;
  }
  if (pid == 0) return kivo::make_error(failure);
  kivo::runtime::record_process_group(pid);
  return pid;
}


}  // namespace

void start_worker_starter() {
  StarterLink& link = starter_link();
  std::lock_guard lock(link.mu);
  link.wanted = true;
}

namespace {

// With the link's lock held; on the thread that starts workers, whose end
// ends the starter and so the workers it started.
void spawn_starter(StarterLink& link) {
  link.tried = true;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
  // Its end at 3 in the starter; moved out of the way where it is 3 here.
  if (pair[1] == 3) {
    const int moved = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
    ::close(pair[1]);
    pair[1] = moved;
  }
  bool logged = false;
  {
    Decision& d = decision();
    std::lock_guard decision_lock(d.mu);
    logged = d.relaunched;
  }
  // This program again, started afresh (a vfork and an exec share no page
  // with KIVO); KIVO's descriptors are close-on-exec, and whatever else it
  // inherits past 3 it closes first thing.
  const std::string parent = std::to_string(::getpid());
  std::vector<std::string> words = {kWorkerStarterName, kWorkerStarterArgument, parent, logged ? "logged" : "first"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
  pid_t pid = 0;
  const int failed = pair[1] < 0 ? EBADF : ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (pair[1] >= 0) ::close(pair[1]);
  if (failed != 0) {
    ::close(pair[0]);
    return;
  }
  link.socket = pair[0];
  link.pid = pid;
}

}  // namespace

int run_worker_starter(int argc, char** argv) {
  // Ends with the thread of KIVO's that started it, and only serves that KIVO.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (argc < 4 || std::to_string(::getppid()) != argv[2]) return 0;
  ::prctl(PR_SET_NAME, kWorkerStarterName, 0, 0, 0);
  if (::syscall(SYS_close_range, 4, ~0U, 0) != 0) {
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);
  }
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  if (std::string_view(argv[3]) == "logged") confinement_logged_before_relaunch();
  in_starter_process = true;
  serve_starts(3);
}

pid_t worker_starter_pid() {
  StarterLink& link = starter_link();
  std::lock_guard lock(link.mu);
  return link.socket >= 0 ? link.pid : 0;
}

kivo::Result<pid_t> start_confined(const ConfinedProgram& start) {
  if (auto started = start_in_starter_process(start)) return std::move(*started);
  return starter().run([&start] { return start_confined_here(start); });
}

namespace {

kivo::Result<pid_t> start_confined_here(const ConfinedProgram& start) {
  Decision& d = decision();
  Layers layers;
  {
    std::lock_guard lock(d.mu);
    if (!d.decided) {
      d.layers.namespaces = namespaces_wanted();
      d.layers.landlock = landlock_abi();
    }
    layers = d.layers;
  }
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
  std::lock_guard lock(d.mu);
  if (!refused.empty()) d.layers.namespaces = false;
  if (!d.decided || !refused.empty()) {
    d.said = describe(layers, started.limits);
    // Once per start of the program: a relaunch's image does not say it again.
    if (!d.relaunched || !refused.empty()) {
      std::string line = "picture workers run confined: " + d.said;
      if (!refused.empty()) line += " (namespaces refused: " + refused + ")";
      std::cerr << line << std::endl;
    }
    d.decided = true;
  }
  return started.pid;
}

}  // namespace

}  // namespace kivo_lib::pictures
