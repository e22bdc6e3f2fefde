#include "core/files/temp_file_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files/atomic_file.h"

namespace kivo_core::files {
namespace {

struct Entry {
  std::string name;
  bool folder = false;
  bool temp_folder = false;
};

void problem(TempCleanupOutcome& outcome, const std::string& path, int error_number) {
  outcome.problems.push_back(path + ": " + os_error_text(error_number));
}

// Empties the open folder `fd` (taken over and closed here) shown as `path`;
// answers false when something in it stays.
bool empty_folder(int fd, const std::string& path, int depth, TempCleanupOutcome& outcome) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    problem(outcome, path, errno);
    ::close(fd);
    return false;
  }
  std::vector<Entry> entries;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({std::string(name), S_ISDIR(st.st_mode)});
    errno = 0;
  }
  bool emptied = errno == 0;
  if (!emptied) problem(outcome, path, errno);
  for (const Entry& entry : entries) {
    const std::string entry_path = path + "/" + entry.name;
    if (entry.folder) {
      if (depth >= kTempCleanupMaxDepth) {
        emptied = false;
        continue;
      }
      const int sub = ::openat(fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        problem(outcome, entry_path, errno);
        emptied = false;
      } else if (!empty_folder(sub, entry_path, depth + 1, outcome)) {
        emptied = false;
      } else if (::unlinkat(fd, entry.name.c_str(), AT_REMOVEDIR) != 0) {
        problem(outcome, entry_path, errno);
        emptied = false;
      }
    } else if (::unlinkat(fd, entry.name.c_str(), 0) != 0 && errno != ENOENT) {
      problem(outcome, entry_path, errno);
      emptied = false;
    }
  }
  ::closedir(dir);
  return emptied;
}

// Searches the open folder `fd` (taken over and closed here) shown as `path`.
void clean_folder(int fd, const std::string& path, int depth, const TempNamePredicate& is_temp,
                  const TempNamePredicate& is_temp_folder, TempCleanupOutcome& outcome) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    problem(outcome, path, errno);
    ::close(fd);
    return;
  }
  // The names are collected first, so removals never disturb the listing.
  std::vector<Entry> entries;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Never follows a symbolic link: a link is neither a folder nor a regular file here.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) entries.push_back({std::string(name), true, is_temp_folder && is_temp_folder(name)});
    else if (S_ISREG(st.st_mode) && is_temp(name)) entries.push_back({std::string(name), false});
    errno = 0;
  }
  if (errno != 0) problem(outcome, path, errno);

  for (const Entry& entry : entries) {
    const std::string entry_path = path + "/" + entry.name;
    if (!entry.folder) {
      if (::unlinkat(fd, entry.name.c_str(), 0) == 0) outcome.removed.push_back(entry_path);
      else if (errno != ENOENT) problem(outcome, entry_path, errno);
      continue;
    }
    if (depth >= kTempCleanupMaxDepth) continue;
    // O_NOFOLLOW: a folder swapped for a link since the listing is not entered.
    const int sub = ::openat(fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) problem(outcome, entry_path, errno);
      continue;
    }
    if (!entry.temp_folder) {
      clean_folder(sub, entry_path, depth + 1, is_temp, is_temp_folder, outcome);
    } else if (empty_folder(sub, entry_path, depth + 1, outcome)) {
      if (::unlinkat(fd, entry.name.c_str(), AT_REMOVEDIR) == 0) outcome.removed.push_back(entry_path);
      else if (errno != ENOENT) problem(outcome, entry_path, errno);
    }
  }
  ::closedir(dir);
}

}  // namespace

TempCleanupOutcome remove_leftover_temp_files(const std::string& folder, const TempNamePredicate& is_temp,
                                              const TempNamePredicate& is_temp_folder) {
  TempCleanupOutcome outcome;
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) problem(outcome, path, errno);
    return outcome;
  }
  clean_folder(fd, path, 0, is_temp, is_temp_folder, outcome);
  return outcome;
}

}  // namespace kivo_core::files
