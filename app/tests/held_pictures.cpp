#include "app/tests/held_pictures.h"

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

pid_t held_worker(const fs::path& picture) {
  std::error_code error;
  const fs::path wanted = fs::weakly_canonical(picture, error);
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The thread that holds is named so.
    bool holds = false;
    std::error_code unlisted;
    for (const auto& task : fs::directory_iterator(entry.path() / "task", unlisted)) {
      std::string comm;
      std::getline(std::ifstream(task.path() / "comm"), comm);
      holds = holds || comm == "kivo-held";
    }
    if (!holds) continue;
    std::error_code unreadable;
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", unreadable)) {
      std::error_code gone;
      if (fs::read_symlink(fd.path(), gone) == wanted) return static_cast<pid_t>(std::stol(name));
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
