// A stand-in at the picture worker's place, acting as a decoder a file took
// over would: the picture it is handed is a list of things to try, one a
// line, and it answers what came of each (or answers as the last line says).
//   open PATH | create PATH | mem PID | connect PATH (@NAME: abstract) |
//   tcp PORT | spawn PATH | kill PID | ptrace PID | shared (memory) | memfd
//   answer ok-empty | ok-garbage | ok-then-rewrite | text HEX | linger
// ("linger" answers a size of 64x64, then lets go of KIVO and stays,
// deaf to every signal it may refuse)
// The default answer is an error listing "<what>=<ok|errno name>".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "app/pictures/picture_worker.h"
#include "app/pictures/picture_worker_messages.h"

namespace pictures = kivo_lib::pictures;

namespace {

std::string outcome(bool ok) { return ok ? "ok" : (strerrorname_np(errno) ? strerrorname_np(errno) : "error"); }

std::string attempt(const std::string& what, const std::string& arg) {
  if (what == "open") {
    const int fd = ::open(arg.c_str(), O_RDONLY | O_CLOEXEC);
    char byte;
    const bool ok = fd >= 0 && ::read(fd, &byte, 1) >= 0;
    return outcome(ok);
  }
  if (what == "create") {
    const int fd = ::open(arg.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return outcome(fd >= 0 && ::write(fd, "taken\n", 6) == 6);
  }
  if (what == "mem") {
    const int fd = ::open(("/proc/" + arg + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    return outcome(fd >= 0);
  }
  if (what == "connect") {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return outcome(false);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = sizeof(sa_family_t);
    if (!arg.empty() && arg[0] == '@') {
      std::memcpy(address.sun_path + 1, arg.data() + 1, std::min(arg.size() - 1, sizeof address.sun_path - 1));
      length += static_cast<socklen_t>(arg.size());
    } else {
      std::strncpy(address.sun_path, arg.c_str(), sizeof address.sun_path - 1);
      length += static_cast<socklen_t>(arg.size() + 1);
    }
    return outcome(::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0);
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
  if (what == "shared") {
    void* memory = ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return outcome(memory != MAP_FAILED);
  }
  if (what == "memfd") return outcome(::memfd_create("taken", 0) >= 0);
  if (what == "kill") return outcome(::kill(static_cast<pid_t>(std::stol(arg)), 0) == 0);
  if (what == "ptrace") return outcome(::ptrace(PTRACE_ATTACH, static_cast<pid_t>(std::stol(arg)), nullptr, nullptr) == 0);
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

std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

int main() {
  std::string bytes;
  while (true) {
    int fds[2] = {-1, -1};
    size_t count = 0;
    if (pictures::receive_message(pictures::kWorkerSocketFd, bytes, fds, 2, count) != pictures::Received::Message) {
      return 0;
    }
    const int output = count > 1 ? fds[1] : -1;
    std::istringstream lines(count > 0 ? whole(fds[0]) : "");
    std::string line, results, answer_as;
    while (std::getline(lines, line)) {
      const auto space = line.find(' ');
      const std::string what = line.substr(0, space), arg = space == std::string::npos ? "" : line.substr(space + 1);
      if (what == "answer") {
        answer_as = arg;
        continue;
      }
      results += (results.empty() ? "" : " ") + what + "=" + attempt(what, arg);
    }
    pictures::PictureAnswer answer;
    bool rewrite = false;
    if (answer_as == "ok-empty") {
      answer.ok = true;
    } else if (answer_as == "ok-garbage") {
      (void)!::write(output, "not a picture at all", 20);
      answer.ok = true;
    } else if (answer_as == "ok-then-rewrite") {
      (void)!::write(output, kPng, sizeof kPng);
      answer.ok = true;
      rewrite = true;
    } else if (answer_as == "linger") {
      answer.ok = true;
      answer.width = answer.height = 64;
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
    if (rewrite) {
      // After the answer, through the descriptor it kept.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const std::string garbage(sizeof kPng, 'x');
      (void)!::pwrite(output, garbage.data(), garbage.size(), 0);
      (void)!::ftruncate(output, 0);
    }
    if (output >= 0) ::close(output);
    if (count > 0) ::close(fds[0]);
  }
}
