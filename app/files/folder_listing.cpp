#include "app/files/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>

#include "core/files/utf8_check.h"

namespace kivo_lib::files {
namespace {

std::string_view error_kind(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES: case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOSPC: return "StorageFull";
    case EBUSY: return "ResourceBusy";
    case EXDEV: return "CrossesDevices";
    case EINVAL: return "InvalidInput";
    default: return "Uncategorized";
  }
}

// Bytes that are not printable ASCII as \xNN, so the line stays readable.
std::string escaped_bytes(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
  return out;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens the folder, creating it one level deep when it cannot be opened.
kivo::Result<DirHandle> open_create_dir(const std::string& path, mode_t mode) {
  if (DIR* dir = opendir(path.c_str())) return DirHandle(dir);
  std::cout << "Setting up creating " << path << "\n";
  if (mkdir(path.c_str(), mode) == 0) {
    std::cout << "Created res Ok(())\n";
  } else {
    std::cout << "Created res Err(\n    " << os_error_debug(errno) << ",\n)\n";
  }
  std::cout.flush();
  if (DIR* dir = opendir(path.c_str())) return DirHandle(dir);
  return kivo::make_error(os_error_text(errno));
}

// Whole seconds from `then` to `now`; 0 when `then` lies in the future.
uint64_t age_secs(const timespec& then, const timespec& now) {
  if (then.tv_sec > now.tv_sec || (then.tv_sec == now.tv_sec && then.tv_nsec > now.tv_nsec)) return 0;
  int64_t secs = now.tv_sec - then.tv_sec;
  if (now.tv_nsec < then.tv_nsec) --secs;
  return static_cast<uint64_t>(secs);
}

}  // namespace

std::string join_path(std::string_view base, std::string_view component) {
  if (!component.empty() && component.front() == '/') return std::string(component);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(component);
  return out;
}

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return os_error_text(ec.value());
  return ec.message();
}

std::string os_error_debug(int err) {
  return "Os { code: " + std::to_string(err) + ", kind: " + std::string(error_kind(err)) + ", message: \"" +
         std::strerror(err) + "\" }";
}

kivo::Status create_dir_if_missing(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return kivo::Status::success();
  int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kivo::Status::success();
  return kivo::make_error(os_error_text(err));
}

kivo::Result<std::vector<std::string>> try_read_create_dir(const std::string& path, mode_t mode) {
  auto dir = open_create_dir(path, mode);
  if (!dir) return kivo::make_error(dir.error());
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(dir->get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return kivo::make_error(os_error_text(errno));
  return names;
}

UniqueFd open_create_folder(const Place& place, const std::string& path, mode_t mode) {
  UniqueFd folder = place.open(O_RDONLY | O_DIRECTORY);
  if (folder.valid() || errno == ELOOP) return folder;
  std::cout << "Setting up creating " << path << "\n";
  if (::mkdirat(place.folder.get(), place.name.c_str(), mode) == 0) {
    std::cout << "Created res Ok(())\n";
  } else {
    std::cout << "Created res Err(\n    " << os_error_debug(errno) << ",\n)\n";
  }
  std::cout.flush();
  return place.open(O_RDONLY | O_DIRECTORY);
}

kivo::Result<std::vector<std::string>> list_entries(const std::string& path, EntryKind kind,
                                                    const ListingOptions& options) {
  auto dir = open_create_dir(path, 0777);
  if (!dir) return kivo::make_error(dir.error());
  UniqueFd fd(::fcntl(dirfd(dir->get()), F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) return kivo::make_error(os_error_text(errno));
  return list_entries_in(std::move(fd), path, kind, options);
}

kivo::Result<std::vector<std::string>> list_entries_in(UniqueFd folder, const std::string& path, EntryKind kind,
                                                       const ListingOptions& options) {
  DIR* opened = ::fdopendir(folder.get());
  if (!opened) return kivo::make_error(os_error_text(errno));
  folder.release();
  const DirHandle dir(opened);
  const int dir_fd = dirfd(dir.get());

  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);

  struct Entry {
    uint64_t age;
    std::string path;
  };
  std::vector<Entry> kept;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (!entry) {
      if (errno != 0) return kivo::make_error(os_error_text(errno));
      break;
    }
    const std::string name = entry->d_name;
    if (name.empty() || name.front() == '.') continue;  // hidden, "." and ".."
    if (kivo_core::files::utf8_error(name)) {
      std::cout << "skipping a name that is not UTF-8 in " << path << ": " << escaped_bytes(name) << std::endl;
      continue;
    }
    if (options.before_metadata) options.before_metadata(name);
    // The entry itself: a symbolic link is skipped, never followed.
    struct stat st {};
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since the folder was read
      return kivo::make_error(os_error_text(errno));
    }
    const bool wanted = kind == EntryKind::RegularFiles ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
    if (!wanted) continue;
    kept.push_back(Entry{age_secs(st.st_mtim, now), join_path(path, name)});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.age < b.age; });
  std::vector<std::string> paths;
  paths.reserve(kept.size());
  for (Entry& e : kept) paths.push_back(std::move(e.path));
  return paths;
}

kivo::Result<std::vector<std::string>> list_dir(const std::string& path) {
  return list_entries(path, EntryKind::RegularFiles);
}

kivo::Result<std::vector<std::string>> list_directories(const std::string& path) {
  return list_entries(path, EntryKind::Folders);
}

}  // namespace kivo_lib::files
