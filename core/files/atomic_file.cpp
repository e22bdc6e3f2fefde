#include "core/files/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "core/files/random_name_suffix.h"

namespace kivo_core::files {
namespace {

kivo::Error os_error(int error_number) { return kivo::make_error(os_error_text(error_number)); }

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close error, which can carry a delayed write failure.
  int close_now() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

struct DirBase {
  std::string dir;
  std::string base;
};

DirBase split_dir_base(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

constexpr std::string_view kTempMarker = ".tmp-";
constexpr size_t kTempSuffixDigits = 12;

// Creates a fresh temporary file for the target `base` in `folder`, its name
// (relative to the folder, after `prefix`) in temp_name; 0666 lets the umask
// apply when no other mode is set later.
int create_temp_at(int folder, const std::string& prefix, std::string base, std::string& temp_name,
                   int& error_number) {
  if (base.size() > 200) base.resize(200);  // stay below NAME_MAX with the suffix
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_name = prefix + "." + base + std::string(kTempMarker) + random_name_suffix(kTempSuffixDigits);
    int fd = ::openat(folder, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      error_number = errno;
      return -1;
    }
  }
  error_number = EEXIST;
  return -1;
}

int create_temp_beside(const std::string& target, std::string& temp_path, int& error_number) {
  const auto [dir, base] = split_dir_base(target);
  return create_temp_at(AT_FDCWD, dir + "/", base, temp_path, error_number);
}

// Best effort: the rename has already happened, so the outcome stands.
void sync_folder(int folder) {
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

void sync_directory_of(const std::string& target) {
  const std::string dir = split_dir_base(target).dir;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Best effort: the rename has already happened, so the outcome stands.
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

kivo::Result<kivo::files::OpenedFile> open_readable(const std::string& path) {
  auto opened = kivo::files::open_regular_file(path, 0, kivo::files::Accept::FileOrFolder);
  if (opened.wrong_kind) return kivo::make_error(kivo::files::not_regular_file_text(path));
  if (!opened.ok()) return os_error(opened.error);
  if (S_ISDIR(opened.info.st_mode)) {
    ::close(opened.fd);
    return os_error(EISDIR);
  }
  return opened;
}

kivo::Result<std::string> read_file(const std::string& path) {
  const auto opened = open_readable(path);
  if (!opened) return kivo::make_error(opened.error());
  FdCloser closer(opened->fd);
  const int fd = opened->fd;
  std::string out;
  if (opened->info.st_size > 0) out.reserve(static_cast<size_t>(opened->info.st_size));
  std::array<char, 1 << 16> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  return out;
}

kivo::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return kivo::Status::success();
}

kivo::Status copy_range(int src_fd, uint64_t offset, uint64_t length, int dst_fd) {
  std::vector<char> buffer(std::min<uint64_t>(length, 1 << 20));
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
    ssize_t n = ::pread(src_fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return kivo::make_error("file ended before the expected length");
    auto written = write_all(dst_fd, std::string_view(buffer.data(), static_cast<size_t>(n)));
    if (!written) return written;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return kivo::Status::success();
}

kivo::Status write_file_atomic(const std::string& path, const FileFiller& fill, std::optional<mode_t> mode) {
  // The folder is the caller's, named by its path; the file is placed in it
  // through that descriptor.
  const auto [dir, base] = split_dir_base(path);
  const int folder = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return os_error(errno);
  FdCloser folder_closer(folder);
  return write_file_atomic_at(folder, base, fill, mode);
}

kivo::Status write_file_atomic_at(int folder, const std::string& name, const FileFiller& fill,
                                  std::optional<mode_t> mode) {
  // The name itself is replaced, never opened: rename() puts the new file in
  // place of a symbolic link there instead of writing through it, so a link
  // planted at the name cannot steer the write to another file.
  const std::string& target = name;
  struct stat st;
  const bool replacing = ::fstatat(folder, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  if (!mode && replacing) mode = st.st_mode & 07777;

  std::string temp_path;
  int error_number = 0;
  int fd = create_temp_at(folder, "", target, temp_path, error_number);
  if (fd < 0) return os_error(error_number);
  FdCloser closer(fd);

  auto fail = [&](kivo::Status status) {
    ::unlinkat(folder, temp_path.c_str(), 0);
    return status;
  };
  // Best effort: only a privileged process can give the file back to another owner.
  if (replacing) (void)::fchown(fd, st.st_uid, st.st_gid);
  // Set before any content is written, so a 0600 file never holds data readable by others.
  if (mode && ::fchmod(fd, *mode) != 0) return fail(os_error(errno));
  if (auto filled = fill(fd); !filled) return fail(filled);
  if (::fsync(fd) != 0) return fail(os_error(errno));
  if (int close_error = closer.close_now(); close_error != 0) return fail(os_error(close_error));
  if (::renameat(folder, temp_path.c_str(), folder, target.c_str()) != 0) return fail(os_error(errno));
  sync_folder(folder);
  return kivo::Status::success();
}

kivo::Status write_file_atomic_at(int folder, const std::string& name, std::string_view bytes,
                                  std::optional<mode_t> mode) {
  return write_file_atomic_at(
      folder, name, [bytes](int fd) { return write_all(fd, bytes); }, mode);
}

kivo::Status write_file_atomic(const std::string& path, std::string_view bytes, std::optional<mode_t> mode) {
  return write_file_atomic(
      path, [bytes](int fd) { return write_all(fd, bytes); }, mode);
}

kivo::Result<bool> create_file_once(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string temp_path;
  int error_number = 0;
  int fd = create_temp_beside(path, temp_path, error_number);
  if (fd < 0) return os_error(error_number);
  FdCloser closer(fd);
  auto fail = [&](kivo::Error error) -> kivo::Result<bool> {
    ::unlink(temp_path.c_str());
    return error;
  };
  if (::fchmod(fd, mode) != 0) return fail(os_error(errno));
  if (auto written = write_all(fd, bytes); !written) return fail(kivo::make_error(written.error()));
  // Another creator that won meanwhile makes the flush needless.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    ::unlink(temp_path.c_str());
    return false;
  }
  if (::fsync(fd) != 0) return fail(os_error(errno));
  if (int close_error = closer.close_now(); close_error != 0) return fail(os_error(close_error));

  // link() fails with EEXIST instead of replacing; file systems without hard
  // links may still offer a rename that refuses to replace.
  int result = ::link(temp_path.c_str(), path.c_str());
  int link_error = result == 0 ? 0 : errno;
  if (result != 0 && (link_error == EPERM || link_error == EOPNOTSUPP || link_error == ENOSYS)) {
    if (::renameat2(AT_FDCWD, temp_path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      sync_directory_of(path);
      return true;
    }
    if (errno == EEXIST) link_error = EEXIST;
  }
  ::unlink(temp_path.c_str());
  if (result == 0) {
    sync_directory_of(path);
    return true;
  }
  if (link_error == EEXIST) return false;
  return os_error(link_error);
}

bool is_atomic_temp_name(std::string_view name) {
  // The leading dot, at least one character of the target's name, the marker, the digits.
  if (name.size() < 2 + kTempMarker.size() + kTempSuffixDigits || name.front() != '.') return false;
  const std::string_view digits = name.substr(name.size() - kTempSuffixDigits);
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name.substr(name.size() - kTempSuffixDigits - kTempMarker.size(), kTempMarker.size()) == kTempMarker;
}

}  // namespace kivo_core::files
