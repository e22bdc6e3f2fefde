#include "app/pictures/confined_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/pictures/landlock_rules.h"
#include "app/pictures/worker_confinement.h"

namespace kivo_lib::pictures::detail {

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

namespace {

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

}  // namespace

bool write_whole(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

namespace {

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

}  // namespace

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

}  // namespace kivo_lib::pictures::detail
