#include "app/pictures/worker_opens.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace kivo_lib::pictures {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif

// The descriptor a read-only open of "/proc/self/fd/N" names; -1 for any
// other name or a wish to write.
int handed_descriptor(const char* path, long flags) {
  constexpr std::string_view kPrefix = "/proc/self/fd/";
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC | O_TMPFILE)) != 0) return -1;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    if (path[i] != kPrefix[i]) return -1;
  }
  int fd = 0;
  size_t digits = 0;
  for (const char* at = path + kPrefix.size(); *at != '\0'; ++at, ++digits) {
    if (*at < '0' || *at > '9' || digits >= 9) return -1;
    fd = fd * 10 + (*at - '0');
  }
  return digits > 0 ? fd : -1;
}

// The filter's answer to an open: a copy of the descriptor it names, at
// its start (not a file of its own: its offset is shared with the picture's
// descriptor, which every other reader of the picture reads by position),
// or EACCES. Whatever runs here
// runs under the filter too: it can copy a descriptor the worker holds and
// nothing more.
void answer_open(int, siginfo_t* info, void* context) {
  const int saved = errno;
  auto* machine = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  greg_t* registers = machine->uc_mcontext.gregs;
  const bool plain_open = info->si_syscall == __NR_open;
  const auto* path = reinterpret_cast<const char*>(registers[plain_open ? REG_RDI : REG_RSI]);
  const long flags = registers[plain_open ? REG_RSI : REG_RDX];
#elif defined(__aarch64__)
  (void)info;
  auto* registers = machine->uc_mcontext.regs;
  const auto* path = reinterpret_cast<const char*>(registers[1]);
  const long flags = static_cast<long>(registers[2]);
#endif
  long result = -EACCES;
  if (path) {
    if (const int handed = handed_descriptor(path, flags); handed >= 0) {
      const long copy = ::syscall(SYS_fcntl, handed, (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
      // From its start, as a file opened anew.
      result = copy >= 0 ? copy : -errno;
      if (copy >= 0 && ::lseek(static_cast<int>(copy), 0, SEEK_SET) != 0) {
        result = -errno;
        ::close(static_cast<int>(copy));
      }
    }
  }
#if defined(__x86_64__)
  registers[REG_RAX] = result;
#elif defined(__aarch64__)
  registers[0] = static_cast<unsigned long long>(result);
#endif
  errno = saved;
}

}  // namespace

bool asked_to_open_nothing_after_warm_up() {
  const std::string_view entry = kOpensNothingAfterWarmUpEntry;
  const size_t equals = entry.find('=');
  const char* value = std::getenv(std::string(entry.substr(0, equals)).c_str());
  return value && entry.substr(equals + 1) == value;
}

bool refuse_opening_files() {
#if !defined(__x86_64__) && !defined(__aarch64__)
  errno = ENOSYS;
  return false;
#else
  struct sigaction action{};
  action.sa_sigaction = answer_open;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGSYS, &action, nullptr) != 0) return false;
  auto load = [](uint32_t offset) { return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); };
  auto is = [](uint32_t call, uint8_t then) { return sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, then, 0); };
  auto answer = [](uint32_t action) { return sock_filter BPF_STMT(BPF_RET | BPF_K, action); };
  sock_filter code[] = {
      // Another architecture's calls are the worker's first filter's to end.
      load(offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      answer(SECCOMP_RET_ALLOW),
      load(offsetof(seccomp_data, nr)),
#if defined(__NR_open)
      is(__NR_open, 5),
#else
      is(__NR_openat, 5),
#endif
      is(__NR_openat, 4),
      is(__NR_openat2, 4),
      is(__NR_execve, 4),
      is(__NR_execveat, 3),
      answer(SECCOMP_RET_ALLOW),
      answer(SECCOMP_RET_TRAP),
      answer(SECCOMP_RET_ERRNO | ENOSYS),
      answer(SECCOMP_RET_ERRNO | EPERM),
  };
  const sock_fprog filter{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // Every thread the warm-up made too; the speculation defences as the
  // first filter left them.
  const long loaded = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                SECCOMP_FILTER_FLAG_TSYNC | SECCOMP_FILTER_FLAG_SPEC_ALLOW, &filter);
  if (loaded > 0) errno = EAGAIN;  // a thread that could not take it
  return loaded == 0;
#endif
}

}  // namespace kivo_lib::pictures
