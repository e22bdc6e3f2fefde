#include "app/pictures/worker_confinement.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "platform/runtime/process_groups.h"

namespace kivo_lib::pictures {
namespace {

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

int landlock_abi() {
  const long abi = ::syscall(kLandlockCreateRuleset, nullptr, 0, kLandlockRulesetVersion);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

constexpr uid_t kNobody = 65534;

// What the child does, all of it made before the clone: between the clone
// and the exec the child may only make system calls (KIVO has threads, and a
// lock another thread held stays held in the child).
struct Plan {
  bool namespaces = false;
  bool as_root = false;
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
  std::vector<char*> argv, envp;
  std::vector<int> descriptors;
  int sync_fd = -1, error_fd = -1;
  uint64_t memory_bytes = 0, file_bytes = 0;
  std::vector<unsigned char> filter;  // room for the filter the parent sends
};

struct ChildFailure {
  int step;
  int error;
};

enum Step : int {
  kReadPlan = 1, kIds, kMounts, kProc, kPivot, kLimits, kNoNewPrivileges, kLandlock, kFilter, kExec, kDescriptors,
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
  attr.handled_access_fs = landlock_fs_rights(abi);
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
    uint64_t allowed = rights;
    // Folder rights on a file are refused.
    if (::fstat(at, &info) == 0 && !S_ISDIR(info.st_mode)) allowed &= ~kFsReadDir;
    const LandlockPathBeneath rule{allowed, at};
    if (::syscall(kLandlockAddRule, ruleset, kLandlockRulePathBeneath, &rule, 0) != 0) child_failed(plan, kLandlock);
    ::close(at);
  }
  if (::syscall(kLandlockRestrictSelf, ruleset, 0) != 0) child_failed(plan, kLandlock);
  ::close(ruleset);
}

void take_ids(const Plan& plan) {
  if (!plan.as_root) return;
  // Raw calls: glibc's own would try to reach every thread of KIVO's.
  if (::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0) child_failed(plan, kIds);
  if (::syscall(SYS_setgroups, 0, nullptr) != 0) child_failed(plan, kIds);
  if (::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) child_failed(plan, kIds);
}

[[noreturn]] void run_child(Plan& plan) {
  // The worker's descriptors at 0, 1, 2, ..., then the two of the start;
  // nothing else of KIVO's.
  const int count = static_cast<int>(plan.descriptors.size());
  std::array<int, 16> moved{};
  const int base = count + 2;
  for (int i = 0; i < count; ++i) {
    moved[static_cast<size_t>(i)] = ::fcntl(plan.descriptors[static_cast<size_t>(i)], F_DUPFD, base + 16);
    if (moved[static_cast<size_t>(i)] < 0) child_failed(plan, kDescriptors);
  }
  const int sync = ::fcntl(plan.sync_fd, F_DUPFD, base + 16);
  const int error = ::fcntl(plan.error_fd, F_DUPFD, base + 16);
  if (sync < 0 || error < 0 || ::dup2(error, count + 1) < 0) child_failed(plan, kDescriptors);
  plan.error_fd = count + 1;
  if (::dup2(sync, count) < 0) child_failed(plan, kDescriptors);
  plan.sync_fd = count;
  for (int i = 0; i < count; ++i) {
    if (::dup2(moved[static_cast<size_t>(i)], i) < 0) child_failed(plan, kDescriptors);
  }
  if (::syscall(SYS_close_range, base, ~0U, 0) != 0) {
    for (int fd = base; fd < 65536; ++fd) ::close(fd);
  }
  ::fcntl(plan.error_fd, F_SETFD, FD_CLOEXEC);

  // The parent has written the maps of the user namespace when the filter comes.
  uint32_t filter_bytes = 0;
  if (!read_exactly(plan.sync_fd, &filter_bytes, sizeof filter_bytes) || filter_bytes == 0 ||
      filter_bytes > plan.filter.size() || !read_exactly(plan.sync_fd, plan.filter.data(), filter_bytes)) {
    child_failed(plan, kReadPlan);
  }
  ::close(plan.sync_fd);
  // A session of its own: a signal to its group reaches no process of KIVO's.
  ::setsid();

  int program = -1;
  if (plan.namespaces) {
    make_file_system(plan);
  } else {
    program = ::open(plan.program.c_str(), O_PATH | O_CLOEXEC);
    if (program < 0) child_failed(plan, kExec);
  }
  if (!plan.namespaces && plan.landlock > 0) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_failed(plan, kNoNewPrivileges);
    enter_landlock(plan);
  }
  take_ids(plan);
  // Ends with KIVO, however KIVO ends (set after the change of user, which
  // clears it; the thread that started it lives as long as KIVO).
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_failed(plan, kLimits);

  const rlimit no_core{0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0) child_failed(plan, kLimits);
  if (plan.memory_bytes > 0) {
    const rlimit data{plan.memory_bytes, plan.memory_bytes};
    if (::setrlimit(RLIMIT_DATA, &data) != 0) child_failed(plan, kLimits);
  }
  // Few descriptors: each memory file it may make is bounded by the file size.
  const rlimit descriptors{64, 64};
  if (::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) child_failed(plan, kLimits);
  if (plan.file_bytes > 0) {
    const rlimit file{plan.file_bytes, plan.file_bytes};
    if (::setrlimit(RLIMIT_FSIZE, &file) != 0) child_failed(plan, kLimits);
  }
  // Writing past the file limit fails instead of ending the worker.
  ::signal(SIGXFSZ, SIG_IGN);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_failed(plan, kNoNewPrivileges);
  const sock_fprog filter{static_cast<unsigned short>(filter_bytes / sizeof(sock_filter)),
                          reinterpret_cast<sock_filter*>(plan.filter.data())};
  // The worker keeps the speculation defences it had without a filter (the
  // kernel would otherwise turn on one that slows every picture); it holds
  // no secret beside its picture.
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &filter) != 0 &&
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) {
    child_failed(plan, kFilter);
  }
  if (program >= 0) {
    ::syscall(SYS_execveat, program, "", plan.argv.data(), plan.envp.data(), AT_EMPTY_PATH);
  } else {
    ::execve(plan.program_inside.c_str(), plan.argv.data(), plan.envp.data());
  }
  child_failed(plan, kExec);
}

// The filter: everything a picture library does is allowed; what reaches
// beyond the worker is refused with EPERM (ENOSYS where the C library then
// takes an older call).
kivo::Result<std::vector<unsigned char>> make_filter(pid_t self, bool namespaces) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (!filter) return kivo::make_error("the system-call filter could not be made");
  // A tree of comparisons, not a list: each of the worker's many calls
  // passes the filter.
  (void)seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2);
  const uint32_t refused = SCMP_ACT_ERRNO(EPERM);
  constexpr std::array kRefused = {
      "socket", "connect", "bind", "listen", "accept", "accept4",
      "fork", "vfork", "ptrace", "process_vm_readv", "process_vm_writev", "kcmp",
      "pidfd_open", "pidfd_getfd", "pidfd_send_signal", "tkill",
      "mount", "umount2", "pivot_root", "chroot", "unshare", "setns", "open_tree", "move_mount",
      "fsopen", "fsconfig", "fsmount", "fspick", "mount_setattr",
      "bpf", "perf_event_open", "userfaultfd", "keyctl", "add_key", "request_key",
      "io_uring_setup", "io_uring_enter", "io_uring_register",
      "kexec_load", "kexec_file_load", "init_module", "finit_module", "delete_module", "reboot",
      "swapon", "swapoff", "syslog", "acct", "quotactl", "quotactl_fd", "open_by_handle_at",
      "name_to_handle_at", "lookup_dcookie", "uselib", "ioperm", "iopl", "vhangup", "settimeofday",
      "clock_settime", "clock_adjtime", "adjtimex", "sethostname", "setdomainname", "personality",
  };
  bool ok = true;
  for (const char* name : kRefused) {
    const int number = seccomp_syscall_resolve_name(name);
    if (number == __NR_SCMP_ERROR) continue;
    ok = ok && seccomp_rule_add(filter, refused, number, 0) == 0;
  }
  // Threads only, never a new process.
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)) == 0;
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  // Signals to itself only.
  for (const int call : {SCMP_SYS(kill), SCMP_SYS(tgkill), SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo)}) {
    ok = ok && seccomp_rule_add(filter, refused, call, 1, SCMP_A0(SCMP_CMP_NE, static_cast<scmp_datum_t>(self))) == 0;
  }
  // Memory outside its data cap: shared anonymous mappings, System V shared
  // memory and (where its loaders need none, with namespaces) memory files.
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(mmap), 1,
                              SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_SHARED | MAP_ANONYMOUS, MAP_SHARED | MAP_ANONYMOUS)) == 0;
  ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(shmget), 0) == 0;
  if (namespaces) ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(memfd_create), 0) == 0;
  // No typing into a terminal it might hold.
  for (const unsigned long request : {static_cast<unsigned long>(TIOCSTI), static_cast<unsigned long>(TIOCLINUX)}) {
    ok = ok && seccomp_rule_add(filter, refused, SCMP_SYS(ioctl), 1,
                                SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, static_cast<scmp_datum_t>(request))) == 0;
  }
  if (!ok) {
    seccomp_release(filter);
    return kivo::make_error("the system-call filter could not be made");
  }
  const int memory = ::memfd_create("kivo-filter", MFD_CLOEXEC);
  if (memory < 0 || seccomp_export_bpf(filter, memory) != 0) {
    if (memory >= 0) ::close(memory);
    seccomp_release(filter);
    return kivo::make_error("the system-call filter could not be made");
  }
  seccomp_release(filter);
  const off_t size = ::lseek(memory, 0, SEEK_END);
  std::vector<unsigned char> bytes(size > 0 ? static_cast<size_t>(size) : 0);
  const bool read = size > 0 && ::pread(memory, bytes.data(), bytes.size(), 0) == size;
  ::close(memory);
  if (!read) return kivo::make_error("the system-call filter could not be made");
  return bytes;
}

bool write_text(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// What the layers came to: decided at the first start, logged once.
struct Decision {
  std::mutex mu;
  bool decided = false;
  bool namespaces = true;
  int landlock = 0;
  std::string said;
};
Decision& decision() {
  static Decision* d = new Decision;
  return *d;
}

bool namespaces_wanted() {
  const char* forced = std::getenv("KIVO_PICTURE_NAMESPACES");
  return !(forced && std::string_view(forced) == "0");
}

std::string describe(bool namespaces, int landlock) {
  std::string text = namespaces ? "user, mount, pid, network and IPC namespaces" : "no namespaces";
  if (!namespaces) text += landlock > 0 ? ", Landlock (ABI " + std::to_string(landlock) + ")" : ", no Landlock";
  text += ", a system-call filter, no new privileges, data and file-size limits";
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

  // Without namespaces, Landlock names the same things where they are.
  const uint64_t read = kFsReadFile | kFsReadDir;
  for (const char* path : {"/usr", "/lib", "/lib64", "/lib32", "/libx32", "/etc/ld.so.cache", "/etc/ImageMagick-6",
                           "/etc/ImageMagick-7", "/etc/fonts", "/proc"}) {
    plan.landlock_rules.push_back({path, read});
  }
  plan.landlock_rules.push_back({program, kFsReadFile | kFsExecute});
  // The kernel opens the program's interpreter for it.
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

struct Started {
  pid_t pid = -1;
  std::string failure;  // empty when the program runs
  bool namespaces_refused = false;
};

Started start_once(const ConfinedProgram& start, bool namespaces, int landlock) {
  Started started;
  Plan plan;
  plan.namespaces = namespaces;
  plan.as_root = ::geteuid() == 0;
  plan.landlock = landlock;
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
  std::vector<std::string> argv_text{namespaces ? plan.program_inside : program};
  argv_text.insert(argv_text.end(), start.arguments.begin(), start.arguments.end());
  std::vector<std::string> envp_text = start.environment;
  for (std::string& text : argv_text) plan.argv.push_back(text.data());
  plan.argv.push_back(nullptr);
  for (std::string& text : envp_text) plan.envp.push_back(text.data());
  plan.envp.push_back(nullptr);
  plan.memory_bytes = start.memory_bytes;
  plan.file_bytes = start.file_bytes;
  plan.filter.resize(64 * 1024);

  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    started.failure = std::string("/dev/null: ") + std::strerror(errno);
    return started;
  }
  for (const int fd : start.descriptors) plan.descriptors.push_back(fd >= 0 ? fd : null_fd);
  if (plan.descriptors.size() > 12) {
    ::close(null_fd);
    started.failure = "too many descriptors";
    return started;
  }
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
  if (namespaces) flags |= CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS;
  // Started as the leader of its session, recorded so that KIVO's exit ends it.
  int clone_error = 0;
  const pid_t pid = kivo::runtime::start_in_recorded_group([&]() -> pid_t {
    const long child = ::syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr);
    if (child == 0) run_child(plan);
    clone_error = errno;
    return static_cast<pid_t>(child);
  });
  ::close(sync[0]);
  ::close(errors[1]);
  ::close(null_fd);
  auto fail = [&](std::string why) {
    ::close(sync[1]);
    ::close(errors[0]);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      kivo::runtime::forget_process_group(pid);
    }
    started.failure = std::move(why);
    return started;
  };
  if (pid < 0) {
    started.namespaces_refused = namespaces;
    return fail(std::string("it could not be made: ") + std::strerror(clone_error));
  }
  if (namespaces) {
    const std::string proc = "/proc/" + std::to_string(pid) + "/";
    const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
    const std::string nobody = std::to_string(kNobody);
    // Root maps itself (to build the worker's view) and nobody (whom the
    // worker then becomes); anyone else maps only itself.
    const std::string uid_map = plan.as_root ? "0 0 1\n" + nobody + " " + nobody + " 1\n" : uid + " " + uid + " 1\n";
    const std::string gid_map = plan.as_root ? "0 0 1\n" + nobody + " " + nobody + " 1\n" : gid + " " + gid + " 1\n";
    if (!plan.as_root && !write_text(proc + "setgroups", "deny")) return fail("its groups could not be set");
    if (!write_text(proc + "uid_map", uid_map) || !write_text(proc + "gid_map", gid_map)) {
      started.namespaces_refused = true;
      return fail(std::string("its user namespace could not be mapped: ") + std::strerror(errno));
    }
  }
  // In its own pid namespace the worker is process 1.
  auto filter = make_filter(namespaces ? 1 : pid, namespaces);
  if (!filter) return fail(filter.error());
  const uint32_t length = static_cast<uint32_t>(filter->size());
  if (::write(sync[1], &length, sizeof length) != sizeof length ||
      ::write(sync[1], filter->data(), filter->size()) != static_cast<ssize_t>(filter->size())) {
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
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  kivo::runtime::forget_process_group(pid);
  started.failure = got == sizeof failure
                        ? std::string(step_name(failure.step)) + ": " + std::strerror(failure.error)
                        : std::string("it ended while starting");
  // A kernel or a container that refuses what the namespaces need.
  started.namespaces_refused = namespaces && got == sizeof failure && failure.step != kExec &&
                               failure.step != kFilter && failure.step != kLimits;
  return started;
}

}  // namespace

std::string confinement_in_use() {
  Decision& d = decision();
  std::lock_guard lock(d.mu);
  if (!d.decided) return "not decided yet";
  return describe(d.namespaces, d.landlock);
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

kivo::Result<pid_t> start_confined(const ConfinedProgram& start) {
  return starter().run([&start] { return start_confined_here(start); });
}

namespace {

kivo::Result<pid_t> start_confined_here(const ConfinedProgram& start) {
  Decision& d = decision();
  bool namespaces = false;
  int landlock = 0;
  bool first = false;
  {
    std::lock_guard lock(d.mu);
    if (!d.decided) {
      d.namespaces = namespaces_wanted();
      d.landlock = landlock_abi();
      first = true;
    }
    namespaces = d.namespaces;
    landlock = d.landlock;
  }
  Started started = start_once(start, namespaces, landlock);
  std::string refused;
  if (started.pid < 0 && started.namespaces_refused) {
    // Refused here: the other layers still hold, for this worker and the next.
    refused = started.failure;
    namespaces = false;
    started = start_once(start, false, landlock);
  }
  if (started.pid < 0) {
    return kivo::make_error("the picture worker could not be started (" + start.program + "): " + started.failure);
  }
  std::lock_guard lock(d.mu);
  if (!refused.empty()) d.namespaces = false;
  if (first || !refused.empty()) {
    if (!d.decided || !refused.empty()) {
      std::string line = "picture workers run confined: " + describe(namespaces, landlock);
      if (!refused.empty()) line += " (namespaces refused: " + refused + ")";
      std::cerr << line << std::endl;
    }
    d.decided = true;
  }
  return started.pid;
}

}  // namespace

}  // namespace kivo_lib::pictures
