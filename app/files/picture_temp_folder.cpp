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
#include <vector>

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

// Whether no other user can rename, replace or remove what this user makes
// in `path` (which names no link): every folder from the root down is this
// user's or root's, and one that others may write is sticky, as /tmp is.
bool others_cannot_move_entries(const std::string& path) {
  const auto safe = [](const std::string& folder) {
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (info.st_uid != ::geteuid() && info.st_uid != 0) return false;
    return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0;
  };
  if (!safe("/")) return false;
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    if (!safe(path.substr(0, at))) return false;
  }
  return path == "/" || safe(path);
}

// `candidate` with its links resolved, when it is a folder that others
// cannot move entries of; else why not.
struct SafeBase {
  std::string path;
  std::string why_not;
};
SafeBase safe_base(const std::string& candidate) {
  char* resolved = ::realpath(candidate.c_str(), nullptr);
  if (!resolved || !is_folder(resolved)) {
    std::free(resolved);
    return {{}, "is not a folder"};
  }
  std::string path = resolved;
  std::free(resolved);
  if (!others_cannot_move_entries(path)) {
    return {{}, "is a folder other users may change (not this user's or root's, or writable by others without the sticky bit)"};
  }
  return {path, {}};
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
  // TMPDIR when others cannot rename a folder made there and put a link in
  // its place; else /tmp, and the user's runtime folder, on the same terms.
  std::string base;
  std::vector<std::string> candidates;
  if (tmpdir && *tmpdir) candidates.push_back(tmpdir);
  candidates.push_back("/tmp");
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') candidates.push_back(runtime);
  std::vector<std::string> refused;
  for (const std::string& candidate : candidates) {
    if (candidate.front() != '/') {
      refused.push_back(candidate + " is not an absolute path");
      continue;
    }
    SafeBase safe = safe_base(candidate);
    if (!safe.path.empty()) {
      base = std::move(safe.path);
      break;
    }
    refused.push_back(candidate + " " + safe.why_not);
  }
  if (tmpdir && *tmpdir && !refused.empty() && refused.front().rfind(tmpdir, 0) == 0) {
    chosen.note = "TMPDIR (" + std::string(tmpdir) + ") " + refused.front().substr(std::strlen(tmpdir) + 1) +
                  ": pictures are spilled to " + (base.empty() ? std::string("no folder") : base);
  }
  if (base.empty()) {
    std::string list;
    for (const std::string& why : refused) list += (list.empty() ? "" : "; ") + why;
    chosen.note = "no private folder for spilled pictures: " + list;
    return chosen;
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
