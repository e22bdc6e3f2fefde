#include "app/pictures/worker_filters.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kivo_lib::pictures::detail {
namespace {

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

}  // namespace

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

}  // namespace kivo_lib::pictures::detail
