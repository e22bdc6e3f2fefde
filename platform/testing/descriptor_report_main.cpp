// Stands in, in tests, for a program kivo starts (a desktop opener, a login
// shell, a set-up script): appends to the file named by
// KIVO_TEST_DESCRIPTOR_REPORT a line "started <name>", then "<n> <target>"
// for each descriptor it was started with, "variable <name>" for each KIVO_
// variable of its environment (the tests' own aside), "tmpdir <value>" (or
// "notmpdir") for its TMPDIR, and ends with status 0.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const char* report = std::getenv("KIVO_TEST_DESCRIPTOR_REPORT");
  if (!report) return 2;
  // Listed before the report is opened, without the listing's own descriptor.
  std::vector<int> held;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 3;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) held.push_back(fd);
  }
  ::closedir(dir);

  const std::string name = argc > 0 ? argv[0] : "";
  std::string text = "started " + name.substr(name.rfind('/') + 1) + "\n";
  for (const int fd : held) {
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    text += std::to_string(fd) + " " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + "\n";
  }
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string entry = *variable;
    if (entry.rfind("KIVO_", 0) != 0 || entry.rfind("KIVO_TEST_", 0) == 0) continue;
    text += "variable " + entry.substr(0, entry.find('=')) + "\n";
  }
  const char* tmpdir = std::getenv("TMPDIR");
  text += tmpdir ? "tmpdir " + std::string(tmpdir) + "\n" : std::string("notmpdir\n");
  const int out = ::open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return 4;
  const bool written = ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(out);
  return written ? 0 : 5;
}
