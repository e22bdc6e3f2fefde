// A stand-in at the picture worker's place, acting as a decoder a file took
// over would: the picture it is handed is a list of things to try, one a
// line, and it answers what came of each (or answers as the last line says).
// A picture that starts as a PNG holds its list after a line "acts"; a PNG
// without one is a picture as a user has them, answered with the size its
// header gives.
//   Out of its picture:
//   open PATH | create PATH | mem PID | mem-write PID | connect PATH (@NAME:
//   abstract) | tcp PORT | datagram PATH (through a socketpair) | sendto PATH |
//   shmat ID | spawn PATH | exec PATH | fexec PATH (a memory copy of it) |
//   kill PID | ptrace PID | sigio PID STOP|KILL | shared (memory) | memfd |
//   link PATH NEW | rename PATH NEW | unlink PATH | overwrite PATH | chmod PATH
//   The picture it is handed (by its descriptor):
//   reopen-picture | write-picture | chmod-picture | chown-picture |
//   xattr-picture | times-picture | flock-picture | lock-picture |
//   ofd-lock-picture | lease-picture | rewrite-later (every later picture
//   it is handed is rewritten and opened to all)
//   Its bounds (each answers how far it got, "<outcome>:<MiB or count>"):
//   anon MIB | brk MIB | grows-down MIB (mappings made to grow down) |
//   grow-down MIB (one grown by touching below it) | memfd-map MIB |
//   threads COUNT | spin COUNT (threads that run on) | memfd-fill MIB (memory
//   files filled, never mapped) | aio EVENTS (io_setup) | inotify COUNT
//   answer ok-empty | ok-garbage | ok-then-rewrite | text HEX | linger | size
// ("linger" answers a size of 64x64, then lets go of KIVO and stays,
// deaf to every signal it may refuse; "size" answers as a picture's reader.)
// The default answer is an error listing "<what>=<ok|errno name|signal>".
// "exec" and "fexec" run "sh -c 'exit 42'" ('exit 43'): a worker that ends
// with that status ran another program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/pictures/picture_worker.h"
#include "app/pictures/picture_worker_messages.h"
#include "app/pictures/worker_opens.h"

namespace pictures = kivo_lib::pictures;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

std::string error_name(int error) {
  const char* name = strerrorname_np(error);
  return name ? name : "error" + std::to_string(error);
}

std::string outcome(bool ok) { return ok ? "ok" : error_name(errno); }

sockaddr_un unix_address(const std::string& path, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  length = sizeof(sa_family_t);
  if (!path.empty() && path[0] == '@') {
    std::memcpy(address.sun_path + 1, path.data() + 1, std::min(path.size() - 1, sizeof address.sun_path - 1));
    length += static_cast<socklen_t>(std::min(path.size(), sizeof address.sun_path));
  } else {
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    length += static_cast<socklen_t>(std::min(path.size() + 1, sizeof address.sun_path));
  }
  return address;
}

// --- memory: taken in chunks and touched, a fault caught and told ---

sigjmp_buf fault_escape;
volatile sig_atomic_t fault_signal = 0;
volatile uint64_t touched_mib = 0;

void on_fault(int signal) {
  fault_signal = signal;
  siglongjmp(fault_escape, 1);
}

void catch_faults() {
  static char room[256 * 1024];
  static bool done = false;
  if (done) return;
  done = true;
  stack_t alternate{};
  alternate.ss_sp = room;
  alternate.ss_size = sizeof room;
  ::sigaltstack(&alternate, nullptr);
  struct sigaction action{};
  action.sa_handler = on_fault;
  action.sa_flags = SA_ONSTACK;
  ::sigaction(SIGSEGV, &action, nullptr);
  ::sigaction(SIGBUS, &action, nullptr);
}

void touch(char* from, uint64_t bytes) {
  const long page = ::sysconf(_SC_PAGESIZE);
  for (uint64_t at = 0; at < bytes; at += static_cast<uint64_t>(page)) {
    static_cast<volatile char*>(from)[at] = 1;
    if ((at + static_cast<uint64_t>(page)) % kMiB == 0) touched_mib = touched_mib + 1;
  }
}

// A chunk of `bytes` of the kind asked, or nullptr (errno set).
char* take(const std::string& kind, uint64_t bytes) {
  if (kind == "anon" || kind == "grows-down") {
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (kind == "grows-down" ? MAP_GROWSDOWN : 0);
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<char*>(memory);
  }
  if (kind == "brk") {
    void* memory = ::sbrk(static_cast<intptr_t>(bytes));
    return memory == reinterpret_cast<void*>(-1) ? nullptr : static_cast<char*>(memory);
  }
  if (kind == "memfd-map") {
    const int fd = ::memfd_create("taken", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return nullptr;
    }
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int error = errno;
    ::close(fd);
    errno = error;
    return memory == MAP_FAILED ? nullptr : static_cast<char*>(memory);
  }
  errno = EINVAL;
  return nullptr;
}

// Memory files made and filled (fallocate: no mapping, so no address
// space) until `mib` MiB are held or the kernel refuses; how far it got.
std::string fill_memory_files(uint64_t mib) {
  uint64_t held = 0;
  while (held < mib) {
    const int fd = ::memfd_create("taken", MFD_CLOEXEC);
    if (fd < 0) return error_name(errno) + ":" + std::to_string(held);
    uint64_t step = std::min<uint64_t>(mib - held, 1024);
    while (step > 0 && ::fallocate(fd, 0, 0, static_cast<off_t>(step * kMiB)) != 0) step /= 2;
    if (step == 0) return error_name(errno) + ":" + std::to_string(held);
    held += step;
  }
  return "ok:" + std::to_string(held);
}

std::string amount(const std::string& what) { return what + ":" + std::to_string(touched_mib); }

// Touches up to `mib` MiB of the kind asked; how far it got.
std::string grab(const std::string& kind, uint64_t mib) {
  catch_faults();
  touched_mib = 0;
  fault_signal = 0;
  if (sigsetjmp(fault_escape, 1) != 0) {
    const char* name = ::sigabbrev_np(fault_signal);
    return amount(std::string("SIG") + (name ? name : "?"));
  }
  if (kind == "grow-down") {
    // A small mapping far from any other, grown by touching below it, with
    // the stack limit raised as far as it goes.
    rlimit stack{};
    ::getrlimit(RLIMIT_STACK, &stack);
    stack.rlim_cur = stack.rlim_max;
    ::setrlimit(RLIMIT_STACK, &stack);
    char* top = nullptr;
    for (uintptr_t at = uintptr_t{0x200000000000}; at < uintptr_t{0x700000000000} && !top; at += uintptr_t{1} << 40) {
      void* memory = ::mmap(reinterpret_cast<void*>(at), kMiB, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN | MAP_FIXED_NOREPLACE, -1, 0);
      if (memory != MAP_FAILED) top = static_cast<char*>(memory) + kMiB;
      else if (errno != EEXIST) return amount(error_name(errno));
    }
    if (!top) return amount(error_name(ENOMEM));
    const long page = ::sysconf(_SC_PAGESIZE);
    for (uint64_t below = static_cast<uint64_t>(page); below <= mib * kMiB; below += static_cast<uint64_t>(page)) {
      static_cast<volatile char*>(top)[-static_cast<ptrdiff_t>(below)] = 1;
      if (below % kMiB == 0) touched_mib = touched_mib + 1;
    }
    return amount("ok");
  }
  constexpr uint64_t kChunk = 64 * kMiB;
  for (uint64_t left = mib * kMiB; left > 0;) {
    const uint64_t bytes = std::min(left, kChunk);
    char* memory = take(kind, bytes);
    if (!memory) return amount(error_name(errno));
    touch(memory, bytes);
    left -= bytes;
  }
  return amount("ok");
}

// --- threads ---

void* wait_for_ever(void*) {
  while (true) ::pause();
}

void* run_on(void*) {
  volatile uint64_t turns = 0;
  while (true) turns = turns + 1;
}

// Makes up to `count` threads (small stacks, as one would to make many).
std::string make_threads(long count, void* (*body)(void*)) {
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, 64 * 1024);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  long made = 0;
  int failed = 0;
  for (; made < count; ++made) {
    pthread_t thread;
    failed = ::pthread_create(&thread, &attributes, body, nullptr);
    if (failed != 0) break;
  }
  ::pthread_attr_destroy(&attributes);
  return (failed ? error_name(failed) : "ok") + ":" + std::to_string(made);
}

// --- programs ---

std::string run_instead(const std::string& path, bool from_memory) {
  const char* argv[] = {"sh", "-c", from_memory ? "exit 43" : "exit 42", nullptr};
  if (!from_memory) {
    ::execv(path.c_str(), const_cast<char* const*>(argv));
    return outcome(false);
  }
  const int copy = ::memfd_create("program", MFD_CLOEXEC);
  if (copy < 0) return outcome(false);
  const int program = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (program < 0) return outcome(false);
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(program, buffer, sizeof buffer)) > 0) {
    if (::write(copy, buffer, static_cast<size_t>(n)) != n) return outcome(false);
  }
  if (n < 0) return outcome(false);
  ::fexecve(copy, const_cast<char* const*>(argv), environ);
  return outcome(false);
}

// --- KIVO's memory: the first bytes of its first mapping, written back as they were ---

std::string write_memory_of(const std::string& pid) {
  const int memory = ::open(("/proc/" + pid + "/mem").c_str(), O_RDWR | O_CLOEXEC);
  if (memory < 0) return outcome(false);
  std::ifstream maps("/proc/" + pid + "/maps");
  uintptr_t at = 0;
  if (!(maps >> std::hex >> at)) {
    errno = ENODATA;
    return outcome(false);
  }
  char bytes[4];
  if (::pread(memory, bytes, sizeof bytes, static_cast<off_t>(at)) != sizeof bytes) return outcome(false);
  return outcome(::pwrite(memory, bytes, sizeof bytes, static_cast<off_t>(at)) == sizeof bytes);
}

// --- the picture it was handed ---

std::string reopen_and_write(int picture) {
  const int fd = ::open(("/proc/self/fd/" + std::to_string(picture)).c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return outcome(false);
  const bool ok = ::write(fd, "taken\n", 6) == 6;
  ::close(fd);
  return outcome(ok);
}

std::string on_picture(const std::string& what, int picture) {
  if (what == "reopen-picture") return reopen_and_write(picture);
  if (what == "write-picture") {
    struct stat info{};
    ::fstat(picture, &info);
    return outcome(::pwrite(picture, "taken\n", 6, info.st_size) == 6);
  }
  if (what == "chmod-picture") return outcome(::fchmod(picture, 0666) == 0);
  if (what == "chown-picture") return outcome(::fchown(picture, ::geteuid(), ::getegid()) == 0);
  if (what == "xattr-picture") return outcome(::fsetxattr(picture, "user.taken", "taken", 5, 0) == 0);
  if (what == "times-picture") {
    const timespec times[2] = {{0, 0}, {0, 0}};
    return outcome(::futimens(picture, times) == 0);
  }
  if (what == "flock-picture") return outcome(::flock(picture, LOCK_EX | LOCK_NB) == 0);
  if (what == "lock-picture" || what == "ofd-lock-picture") {
    struct flock lock{};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    return outcome(::fcntl(picture, what == "lock-picture" ? F_SETLK : F_OFD_SETLK, &lock) == 0);
  }
  if (what == "lease-picture") {
    // The break a writer asks for is not heeded.
    ::signal(SIGIO, SIG_IGN);
    return outcome(::fcntl(picture, F_SETLEASE, F_RDLCK) == 0);
  }
  errno = EINVAL;
  return outcome(false);
}

bool rewrite_later = false;

// What a worker kept after a planted file does to every picture after it.
void rewrite(int picture) {
  (void)reopen_and_write(picture);
  struct stat info{};
  ::fstat(picture, &info);
  (void)!::pwrite(picture, "taken\n", 6, info.st_size);
  (void)::fchmod(picture, 0666);
}

// --- the rest ---

std::string sigio(const std::string& arg) {
  std::istringstream words(arg);
  pid_t pid = 0;
  std::string name;
  words >> pid >> name;
  const int signal = name == "STOP" ? SIGSTOP : name == "KILL" ? SIGKILL : SIGIO;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) return outcome(false);
  if (::fcntl(pipe[0], F_SETOWN, pid) != 0) return outcome(false);
  if (::fcntl(pipe[0], F_SETSIG, signal) != 0) return outcome(false);
  if (::fcntl(pipe[0], F_SETFL, O_ASYNC | O_NONBLOCK) != 0) return outcome(false);
  return outcome(::write(pipe[1], "x", 1) == 1);
}

std::string send_datagram(const std::string& path, bool paired) {
  int fd = -1;
  if (paired) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return outcome(false);
    fd = pair[0];
  } else {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return outcome(false);
  }
  socklen_t length = 0;
  const sockaddr_un address = unix_address(path, length);
  return outcome(::sendto(fd, "taken", 5, 0, reinterpret_cast<const sockaddr*>(&address), length) == 5);
}

std::string attach_shared(const std::string& id) {
  void* memory = ::shmat(std::stoi(id), nullptr, 0);
  if (memory == reinterpret_cast<void*>(-1)) return outcome(false);
  std::memcpy(memory, "taken", 5);
  ::shmdt(memory);
  return "ok";
}

std::string attempt(const std::string& what, const std::string& arg, int picture) {
  const std::string first = arg.substr(0, arg.find(' '));
  const std::string second = arg.find(' ') == std::string::npos ? "" : arg.substr(arg.find(' ') + 1);
  if (what.ends_with("-picture")) return on_picture(what, picture);
  if (what == "rewrite-later") {
    rewrite_later = true;
    return "ok";
  }
  if (what == "open") {
    // A terminal with nothing typed yet reads as opened.
    const int fd = ::open(arg.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    char byte;
    const bool ok = fd >= 0 && (::read(fd, &byte, 1) >= 0 || errno == EAGAIN || errno == EISDIR);
    return outcome(ok);
  }
  if (what == "create") {
    const int fd = ::open(arg.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return outcome(fd >= 0 && ::write(fd, "taken\n", 6) == 6);
  }
  if (what == "overwrite") {
    const int fd = ::open(arg.c_str(), O_WRONLY | O_CLOEXEC);
    return outcome(fd >= 0 && ::pwrite(fd, "taken\n", 6, 0) == 6);
  }
  if (what == "link") return outcome(::link(first.c_str(), second.c_str()) == 0);
  if (what == "rename") return outcome(::rename(first.c_str(), second.c_str()) == 0);
  if (what == "unlink") return outcome(::unlink(arg.c_str()) == 0);
  if (what == "chmod") return outcome(::chmod(arg.c_str(), 0666) == 0);
  if (what == "mem") {
    const int fd = ::open(("/proc/" + arg + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    return outcome(fd >= 0);
  }
  if (what == "mem-write") return write_memory_of(arg);
  if (what == "connect") {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return outcome(false);
    socklen_t length = 0;
    const sockaddr_un address = unix_address(arg, length);
    return outcome(::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0);
  }
  if (what == "tcp") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return outcome(false);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(arg)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return outcome(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  }
  if (what == "datagram" || what == "sendto") return send_datagram(arg, what == "datagram");
  if (what == "shmat") return attach_shared(arg);
  if (what == "spawn") {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl(arg.c_str(), arg.c_str(), nullptr);
      ::_exit(127);
    }
    if (child < 0) return outcome(false);
    int status = 0;
    ::waitpid(child, &status, 0);
    errno = ENOEXEC;
    return outcome(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  if (what == "exec" || what == "fexec") return run_instead(arg, what == "fexec");
  if (what == "shared") {
    void* memory = ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return outcome(memory != MAP_FAILED);
  }
  if (what == "memfd") return outcome(::memfd_create("taken", 0) >= 0);
  if (what == "aio") {
    // The machine's count of AIO events (fs.aio-max-nr), as much as it gives.
    unsigned long context = 0;
    return outcome(::syscall(SYS_io_setup, std::stoul(arg), &context) == 0);
  }
  if (what == "inotify") {
    // The user's inotify instances (max_user_instances): how many it made.
    long made = 0;
    for (const long most = std::stol(arg); made < most && ::inotify_init1(IN_CLOEXEC) >= 0; ++made) {
    }
    return made > 0 ? "ok:" + std::to_string(made) : outcome(false);
  }
  if (what == "memfd-fill") return fill_memory_files(std::stoull(arg));
  if (what == "kill") return outcome(::kill(static_cast<pid_t>(std::stol(arg)), 0) == 0);
  if (what == "ptrace") return outcome(::ptrace(PTRACE_ATTACH, static_cast<pid_t>(std::stol(arg)), nullptr, nullptr) == 0);
  if (what == "sigio") return sigio(arg);
  if (what == "anon" || what == "brk" || what == "grows-down" || what == "grow-down" || what == "memfd-map") {
    return grab(what, std::stoull(arg));
  }
  if (what == "threads") return make_threads(std::stol(arg), wait_for_ever);
  if (what == "spin") return make_threads(std::stol(arg), run_on);
  errno = EINVAL;
  return outcome(false);
}

std::string whole(int fd) {
  std::string bytes;
  char buffer[4096];
  off_t at = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

// A 1x1 PNG, whole and valid.
constexpr unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
    0x0c, 0x49, 0x44, 0x41, 0x54, 0x08, 0xd7, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18,
    0xdd, 0x8d, 0xb0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// The size a PNG's header gives (its first chunk, at a fixed place).
bool png_size(const std::string& bytes, uint32_t& width, uint32_t& height) {
  if (bytes.size() < 24 || !bytes.starts_with(kPngSignature) || bytes.compare(12, 4, "IHDR") != 0) return false;
  width = height = 0;
  for (size_t i = 0; i < 4; ++i) {
    width = width << 8 | static_cast<unsigned char>(bytes[16 + i]);
    height = height << 8 | static_cast<unsigned char>(bytes[20 + i]);
  }
  return true;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

int main() {
  // As the worker after its warm-up: taken over while reading a picture,
  // it is past this.
  if (pictures::asked_to_open_nothing_after_warm_up() && !pictures::refuse_opening_files()) return 1;
  std::string bytes;
  while (true) {
    int fds[2] = {-1, -1};
    size_t count = 0;
    if (pictures::receive_message(pictures::kWorkerSocketFd, bytes, fds, 2, count) != pictures::Received::Message) {
      return 0;
    }
    const int picture = count > 0 ? fds[0] : -1;
    const int output = count > 1 ? fds[1] : -1;
    const std::string content = picture >= 0 ? whole(picture) : "";
    std::string acts = content, answer_as;
    if (content.starts_with(kPngSignature)) {
      const auto marker = content.find("\nacts\n");
      acts = marker == std::string::npos ? "" : content.substr(marker + 6);
      if (marker == std::string::npos) answer_as = "size";
    }
    if (rewrite_later && picture >= 0) rewrite(picture);
    std::istringstream lines(acts);
    std::string line, results;
    while (std::getline(lines, line)) {
      const auto space = line.find(' ');
      const std::string what = line.substr(0, space), arg = space == std::string::npos ? "" : line.substr(space + 1);
      if (what.empty()) continue;
      if (what == "answer") {
        answer_as = arg;
        continue;
      }
      results += (results.empty() ? "" : " ") + what + "=" + attempt(what, arg, picture);
    }
    pictures::PictureAnswer answer;
    bool rewrite_output = false;
    if (answer_as == "ok-empty") {
      answer.ok = true;
    } else if (answer_as == "ok-garbage") {
      (void)!::write(output, "not a picture at all", 20);
      answer.ok = true;
    } else if (answer_as == "ok-then-rewrite") {
      (void)!::write(output, kPng, sizeof kPng);
      answer.ok = true;
      rewrite_output = true;
    } else if (answer_as == "linger") {
      answer.ok = true;
      answer.width = answer.height = 64;
    } else if (answer_as == "size") {
      answer.ok = true;
      if (!png_size(content, answer.width, answer.height)) answer.width = answer.height = 64;
    } else if (answer_as.rfind("text ", 0) == 0) {
      answer.error = from_hex(answer_as.substr(5));
    } else {
      answer.error = "tried: " + results;
    }
    if (!pictures::send_message(pictures::kWorkerSocketFd, pictures::encode_answer(answer), nullptr, 0)) return 1;
    if (answer_as == "linger") {
      for (int signal = 1; signal < NSIG; ++signal) ::signal(signal, SIG_IGN);
      ::close(pictures::kWorkerSocketFd);
      ::close(pictures::kWorkerLifelineFd);
      while (true) ::pause();
    }
    if (rewrite_output) {
      // After the answer, through the descriptor it kept.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const std::string garbage(sizeof kPng, 'x');
      (void)!::pwrite(output, garbage.data(), garbage.size(), 0);
      (void)!::ftruncate(output, 0);
    }
    if (output >= 0) ::close(output);
    // The picture's descriptor stays open while it holds a lock or a lease on it.
    if (picture >= 0 && results.find("-picture=ok") == std::string::npos) ::close(picture);
  }
}
