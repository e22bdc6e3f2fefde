#include "app/files/picture_temp_folder.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "platform/runtime/child_environment.h"

namespace kivo_lib::files {
namespace {

std::string kept_name() { return "kivo-pictures-" + std::to_string(::geteuid()); }

// The start of the name of every folder a process makes of its own.
std::string own_prefix() { return kept_name() + "-"; }

// Whether `path` is a folder (not a link) of this user that no one else
// may enter.
bool private_folder(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 077) == 0;
}

bool is_folder(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The process id a folder of a process's own is named after; 0 when the
// name is not one.
pid_t owner_of(std::string_view name) {
  const std::string prefix = own_prefix();
  if (!name.starts_with(prefix)) return 0;
  name.remove_prefix(prefix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || name.size() - dash - 1 != 6) return 0;
  pid_t pid = 0;
  for (const char c : name.substr(0, dash)) {
    if (c < '0' || c > '9' || pid > 100'000'000) return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Removes the folders of processes that are gone from `base`, and answers
// this process's own, if it has one.
std::string sweep(const std::string& base) {
  std::string own;
  DIR* folder = ::opendir(base.c_str());
  if (!folder) return own;
  while (const dirent* entry = ::readdir(folder)) {
    const pid_t pid = owner_of(entry->d_name);
    if (pid == 0) continue;
    const std::string path = base + "/" + entry->d_name;
    if (!private_folder(path)) continue;
    if (pid == ::getpid()) {
      own = path;
    } else if (::kill(pid, 0) != 0 && errno == ESRCH) {
      // Links inside are removed, never followed.
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  }
  ::closedir(folder);
  return own;
}

}  // namespace

PictureTempFolder choose_picture_temp_folder(const char* tmpdir) {
  PictureTempFolder chosen;
  std::string base = "/tmp";
  if (tmpdir && *tmpdir == '/' && is_folder(tmpdir)) {
    base = tmpdir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
  } else if (tmpdir) {
    chosen.note = "TMPDIR (" + std::string(tmpdir) + ") is not a folder: pictures are spilled to /tmp";
  }
  // Started with such a folder as its TMPDIR (by an older KIVO's relaunch):
  // no folder inside it.
  const std::string name = std::filesystem::path(base).filename().string();
  if ((name == kept_name() || owner_of(name) != 0) && private_folder(base)) {
    chosen.path = base;
    chosen.kept = name == kept_name();
    return chosen;
  }
  const std::string kept = base + "/" + kept_name();
  if ((::mkdir(kept.c_str(), 0700) == 0 || errno == EEXIST) && private_folder(kept)) {
    sweep(base);
    chosen.path = kept;
    chosen.kept = true;
    return chosen;
  }
  // The name is taken (by another user, or by a link): a folder of this
  // process's own, removed when it ends.
  if (std::string own = sweep(base); !own.empty()) {
    chosen.path = std::move(own);
    return chosen;
  }
  std::string made = base + "/" + own_prefix() + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(made.data()) != nullptr) {
    chosen.path = std::move(made);
    return chosen;
  }
  const std::string why = std::strerror(errno);
  chosen.note = (chosen.note.empty() ? "" : chosen.note + "; ") + "no private folder for spilled pictures in " +
                base + ": " + why;
  return chosen;
}

namespace {

PictureTempFolder& used() {
  static PictureTempFolder folder;
  return folder;
}

void remove_own_folder() {
  const PictureTempFolder& folder = used();
  if (folder.path.empty() || folder.kept || !private_folder(folder.path)) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder.path, ignored);
}

}  // namespace

const PictureTempFolder& use_picture_temp_folder() {
  static std::once_flag once;
  std::call_once(once, [] {
    used() = choose_picture_temp_folder(std::getenv("TMPDIR"));
    if (used().path.empty()) return;
    kivo::runtime::set_own_variable("TMPDIR", used().path);
    if (!used().kept) {
      std::atexit(remove_own_folder);
      std::at_quick_exit(remove_own_folder);
    }
  });
  return used();
}

}  // namespace kivo_lib::files
