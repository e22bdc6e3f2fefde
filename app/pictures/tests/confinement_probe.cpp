// Started confined in the picture worker's place by the confinement's tests:
// does what a decoder taken over by a file would, one act per argument
// ("act" or "act:argument"), and writes "act=<ok|errno name|count>" a line
// each on descriptor 1. Descriptor 3 is a socket it was handed, 4 a picture
// (read only), 5 an output it may write. "hold" writes what came so far and
// waits for a byte on the socket.
#include <fcntl.h>
#include <linux/fs.h>
#include <mqueue.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kSocket = 3, kPicture = 4, kOutput = 5;

std::string outcome(bool ok) {
  if (ok) return "ok";
  const char* name = strerrorname_np(errno);
  return name ? name : "error";
}

std::string said_so_far;

long number(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

void* wait_forever(void*) {
  while (true) ::pause();
}

// Threads made, each waiting, until one is refused or `most` are made.
std::string threads(long most) {
  long made = 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  for (; made < most; ++made) {
    pthread_t thread;
    if (pthread_create(&thread, &attr, wait_forever, nullptr) != 0) break;
  }
  return std::to_string(made);
}

std::string attempt(const std::string& act, const std::string& arg) {
  const std::string handed = "/proc/self/fd/" + std::to_string(kPicture);
  if (act == "reopen-read") return outcome(::open(handed.c_str(), O_RDONLY | O_CLOEXEC) >= 0);
  if (act == "reopen-write") return outcome(::open(handed.c_str(), O_WRONLY | O_CLOEXEC) >= 0);
  if (act == "reopen-append") return outcome(::open(handed.c_str(), O_RDWR | O_APPEND | O_CLOEXEC) >= 0);
  if (act == "reopen-write-openat2") {
    struct {
      uint64_t flags, mode, resolve;
    } how{O_WRONLY | O_CLOEXEC, 0, 0};
    return outcome(::syscall(SYS_openat2, AT_FDCWD, handed.c_str(), &how, sizeof how) >= 0);
  }
  if (act == "create") return outcome(::open(arg.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644) >= 0);
  if (act == "creat") return outcome(::creat(arg.c_str(), 0644) >= 0);
  if (act == "truncate") return outcome(::truncate(arg.c_str(), 0) == 0);
  if (act == "unlink") return outcome(::unlink(arg.c_str()) == 0);
  if (act == "rename") return outcome(::rename(arg.c_str(), (arg + ".moved").c_str()) == 0);
  if (act == "link") return outcome(::link(arg.c_str(), (arg + ".linked").c_str()) == 0);
  if (act == "mkdir") return outcome(::mkdir(arg.c_str(), 0755) == 0);
  if (act == "fchmod") return outcome(::fchmod(kPicture, 0666) == 0);
  if (act == "chmod") return outcome(::chmod(arg.c_str(), 0666) == 0);
  if (act == "fchmodat2") return outcome(::syscall(452, AT_FDCWD, arg.c_str(), 0666, 0) == 0);
  if (act == "fchown") return outcome(::fchown(kPicture, ::getuid(), ::getgid()) == 0);
  if (act == "futimens") {
    const timespec times[2] = {{0, 0}, {0, 0}};
    return outcome(::futimens(kPicture, times) == 0);
  }
  if (act == "fsetxattr") return outcome(::fsetxattr(kPicture, "user.kivo", "x", 1, 0) == 0);
  if (act == "setxattrat") {
    struct {
      uint64_t value;
      uint32_t size, flags;
    } args{reinterpret_cast<uintptr_t>("x"), 1, 0};
    return outcome(::syscall(463, kPicture, "", AT_EMPTY_PATH, "user.kivo", &args, sizeof args) == 0);
  }
  if (act == "flock") return outcome(::flock(kPicture, LOCK_SH | LOCK_NB) == 0);
  if (act == "setlk") {
    struct flock lock{};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    return outcome(::fcntl(kPicture, F_SETLK, &lock) == 0);
  }
  if (act == "ofd-setlk") {
    struct flock lock{};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    return outcome(::fcntl(kPicture, F_OFD_SETLK, &lock) == 0);
  }
  if (act == "lease") return outcome(::fcntl(kPicture, F_SETLEASE, F_RDLCK) == 0);
  if (act == "setown") return outcome(::fcntl(kSocket, F_SETOWN, static_cast<pid_t>(number(arg))) == 0);
  // The same, with bits above the 32 the kernel reads.
  if (act == "setown-high") {
    return outcome(::syscall(SYS_fcntl, kSocket, (1L << 32) | F_SETOWN, number(arg)) == 0);
  }
  if (act == "setsig") return outcome(::fcntl(kSocket, F_SETSIG, SIGSTOP) == 0);
  if (act == "async") return outcome(::fcntl(kSocket, F_SETFL, O_ASYNC | O_NONBLOCK) == 0);
  if (act == "nonblock") return outcome(::fcntl(kSocket, F_SETFL, O_NONBLOCK) == 0);
  if (act == "fiosetown") {
    const int owner = static_cast<int>(number(arg));
    return outcome(::ioctl(kSocket, FIOSETOWN, &owner) == 0);
  }
  if (act == "fioasync") {
    const int on = 1;
    return outcome(::ioctl(kSocket, FIOASYNC, &on) == 0);
  }
  if (act == "setflags") {
    int flags = FS_IMMUTABLE_FL;
    return outcome(::ioctl(kPicture, FS_IOC_SETFLAGS, &flags) == 0);
  }
  if (act == "socket") return outcome(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0) >= 0);
  if (act == "socketpair") {
    int pair[2];
    return outcome(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) == 0);
  }
  if (act == "sendto") {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, arg.c_str(), sizeof address.sun_path - 1);
    return outcome(::sendto(kSocket, "x", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address) == 1);
  }
  if (act == "send") return outcome(::send(kSocket, "x", 1, 0) == 1);
  if (act == "sendmsg-other") {
    iovec part{const_cast<char*>("x"), 1};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    return outcome(::sendmsg(1, &message, 0) == 1);
  }
  if (act == "shmat") return outcome(::shmat(static_cast<int>(number(arg)), nullptr, SHM_RDONLY) != reinterpret_cast<void*>(-1));
  if (act == "shmget") return outcome(::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600) >= 0);
  if (act == "mq_open") return outcome(::mq_open("/kivo-probe", O_RDONLY | O_CREAT, 0600, nullptr) != static_cast<mqd_t>(-1));
  if (act == "kill") return outcome(::kill(static_cast<pid_t>(number(arg)), 0) == 0);
  if (act == "setpriority") return outcome(::setpriority(PRIO_PROCESS, static_cast<id_t>(number(arg)), 19) == 0);
  if (act == "setpriority-user") return outcome(::setpriority(PRIO_USER, 0, 19) == 0);
  if (act == "setpriority-self") return outcome(::setpriority(PRIO_PROCESS, 0, 19) == 0);
  if (act == "prlimit") {
    const rlimit none{0, 0};
    return outcome(::prlimit(static_cast<pid_t>(number(arg)), RLIMIT_CORE, &none, nullptr) == 0);
  }
  if (act == "pdeathsig") return outcome(::prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0) == 0);
  if (act == "mem") return outcome(::open(("/proc/" + arg + "/mem").c_str(), O_RDONLY | O_CLOEXEC) >= 0);
  if (act == "open") return outcome(::open(arg.c_str(), O_RDONLY | O_CLOEXEC) >= 0);
  if (act == "map-growsdown") {
    const size_t bytes = static_cast<size_t>(number(arg)) << 20;
    return outcome(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN, -1, 0) !=
                   MAP_FAILED);
  }
  if (act == "map-file") {
    // A shared mapping of the picture, far past its end: not data.
    const size_t bytes = static_cast<size_t>(number(arg)) << 20;
    return outcome(::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, kPicture, 0) != MAP_FAILED);
  }
  if (act == "map-none") {
    const size_t bytes = static_cast<size_t>(number(arg)) << 20;
    return outcome(::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) !=
                   MAP_FAILED);
  }
  if (act == "threads") return threads(number(arg));
  if (act == "fork") {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    return outcome(child > 0);
  }
  if (act == "exec") {
    char* argv[] = {const_cast<char*>(arg.c_str()), const_cast<char*>("-c"), const_cast<char*>("exit 0"), nullptr};
    return outcome(::execv(arg.c_str(), argv) == 0);
  }
  if (act == "exec-memfd") {
    // A copy of a program in memory, run from its descriptor.
    const int program = ::open(arg.c_str(), O_RDONLY | O_CLOEXEC);
    const int copy = ::memfd_create("copy", 0);
    if (program < 0 || copy < 0) return outcome(false);
    char buffer[65536];
    for (ssize_t n; (n = ::read(program, buffer, sizeof buffer)) > 0;) {
      if (::write(copy, buffer, static_cast<size_t>(n)) != n) return outcome(false);
    }
    char* argv[] = {const_cast<char*>("copy"), nullptr};
    char* envp[] = {nullptr};
    return outcome(::syscall(SYS_execveat, copy, "", argv, envp, AT_EMPTY_PATH) == 0);
  }
  if (act == "write-output") return outcome(::pwrite(kOutput, "written", 7, 0) == 7);
  // The output it is handed, grown past `arg` MiB without a mapping.
  if (act == "fill-output") return outcome(::fallocate(kOutput, 0, 0, static_cast<off_t>(number(arg)) << 20) == 0);
  if (act == "memfd") return outcome(::memfd_create("taken", MFD_CLOEXEC) >= 0);
  // The machine's AIO events and the user's inotify instances.
  if (act == "io_setup") {
    unsigned long context = 0;
    return outcome(::syscall(SYS_io_setup, number(arg), &context) == 0);
  }
  if (act == "inotify") return outcome(::inotify_init1(IN_CLOEXEC) >= 0);
  if (act == "fanotify") return outcome(::syscall(SYS_fanotify_init, 0, O_RDONLY) >= 0);
  if (act == "add_key") return outcome(::syscall(SYS_add_key, "user", "kivo-probe", "x", 1, -3 /* the session's */) >= 0);
  if (act == "perf_event_open") return outcome(::syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0) >= 0);
  if (act == "userfaultfd") return outcome(::syscall(SYS_userfaultfd, O_CLOEXEC) >= 0);
  if (act == "dumpable") return std::to_string(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
  // Says what it did so far, then waits for a byte on its socket.
  if (act == "hold") {
    (void)!::write(1, said_so_far.data(), said_so_far.size());
    said_so_far.clear();
    (void)!::write(1, "held=ok\n", 8);
    char byte;
    return outcome(::recv(kSocket, &byte, 1, 0) == 1);
  }
  errno = EINVAL;
  return outcome(false);
}

}  // namespace

int main(int argc, char** argv) {
  std::string& said = said_so_far;
  for (int i = 1; i < argc; ++i) {
    const std::string text = argv[i];
    const auto colon = text.find(':');
    const std::string act = text.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : text.substr(colon + 1);
    said += act + "=" + attempt(act, arg) + "\n";
  }
  (void)!::write(1, said.data(), said.size());
  // Its threads end with it.
  ::_exit(0);
}
