#include "core/files/folder_set_aside.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files/random_name_suffix.h"

namespace kivo_core::files {
namespace {

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Removes everything inside the open folder `fd` (taken over and closed
// here), never following a link. Answers 0 or the first errno.
int remove_contents(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  // Names first: removals never disturb the listing.
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int result = errno;
  if (result == 0) {
    for (const std::string& name : names) {
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        result = errno;
        break;
      }
      if (S_ISDIR(st.st_mode)) {
        const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
          result = errno;
          break;
        }
        if ((result = remove_contents(child)) != 0) break;
        if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) {
          result = errno;
          break;
        }
      } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        result = errno;
        break;
      }
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace

bool is_set_aside_name(std::string_view candidate, std::string_view name) {
  if (name.empty() || candidate.size() <= name.size() + kSetAsideInfix.size()) return false;
  if (candidate.substr(0, name.size()) != name) return false;
  candidate.remove_prefix(name.size());
  if (candidate.substr(0, kSetAsideInfix.size()) != kSetAsideInfix) return false;
  candidate.remove_prefix(kSetAsideInfix.size());
  return candidate.size() <= 64 && std::all_of(candidate.begin(), candidate.end(), ascii_alnum);
}

SetAside set_aside_at(int folder, const std::string& name, std::string_view aside_of) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {{}, errno};
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string aside = std::string(aside_of.empty() ? std::string_view(name) : aside_of) +
                        std::string(kSetAsideInfix) + random_name_suffix();
    int renamed = ::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE);
    // File systems without RENAME_NOREPLACE: the random name is checked first.
    if (renamed != 0 && errno == EINVAL) {
      struct stat taken {};
      if (::fstatat(folder, aside.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
      renamed = ::renameat(folder, name.c_str(), folder, aside.c_str());
    }
    if (renamed != 0) {
      if (errno == EEXIST) continue;
      return {{}, errno};
    }
    // The rename is on disk before anything inside goes.
    const int flush = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (flush >= 0) {
      ::fsync(flush);
      ::close(flush);
    }
    return {std::move(aside), 0};
  }
  return {{}, EEXIST};
}

int remove_tree_at(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(folder, name.c_str(), 0) == 0 ? 0 : errno;
  const int child = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (child < 0) return errno;
  if (const int err = remove_contents(child); err != 0) return err;
  return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int remove_folder_in_one_step(int folder, const std::string& name) {
  const SetAside aside = set_aside_at(folder, name);
  if (aside.error != 0) return aside.error;
  return remove_tree_at(folder, aside.name);
}

std::vector<std::string> entries_named(int folder, bool (*accept)(std::string_view name)) {
  std::vector<std::string> names;
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (accept(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kivo_core::files
