#include "app/tests/held_pictures.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace kivo_test {

void hold_picture(const fs::path& picture) {
  std::error_code error;
  fs::remove(picture.string() + ".hold", error);
  fs::create_hard_link(picture, picture.string() + ".hold");
}

void let_go_picture(const fs::path& picture) {
  std::error_code error;
  fs::remove(picture.string() + ".hold", error);
}

bool hold_asked(const fs::path& picture) {
  std::error_code error;
  return fs::exists(picture.string() + ".hold", error);
}

std::string held_thread_name(const fs::path& picture) {
  struct stat info{};
  if (::stat(picture.c_str(), &info) != 0) return {};
  char name[16] = {};
  std::snprintf(name, sizeof name, "held-%llx", static_cast<unsigned long long>(info.st_ino & 0xffffffffffULL));
  return name;
}

pid_t held_worker(const fs::path& picture) {
  const std::string wanted = held_thread_name(picture);
  if (wanted.empty()) return 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unlisted;
    for (const auto& task : fs::directory_iterator(entry.path() / "task", unlisted)) {
      std::string comm;
      std::getline(std::ifstream(task.path() / "comm"), comm);
      if (comm == wanted) return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

pid_t wait_until_held(const fs::path& picture, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (true) {
    if (const pid_t pid = held_worker(picture)) return pid;
    if (std::chrono::steady_clock::now() >= until) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace kivo_test
