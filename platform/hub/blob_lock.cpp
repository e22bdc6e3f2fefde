#include "platform/hub/blob_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/hub/hub_cache.h"

namespace kivo::hub {

Result<BlobLock> BlobLock::acquire(const std::filesystem::path& path) {
  auto held = lock(path, true);
  if (!held) return make_error(held.error());
  return std::move(**held);
}

Result<std::optional<BlobLock>> BlobLock::try_acquire(const std::filesystem::path& path) { return lock(path, false); }

Result<std::optional<BlobLock>> BlobLock::lock(const std::filesystem::path& path, bool wait) {
  for (;;) {
    // O_CLOEXEC: a child process must not inherit (and so keep) the lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0664);
    if (fd < 0) return io_error_errno(errno);
    while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (err == EWOULDBLOCK && !wait) {
        ::close(fd);
        return std::optional<BlobLock>();
      }
      ::close(fd);
      return io_error_errno(err);
    }
    // The previous holder may have removed the file on release (newer
    // filelock versions do): a lock on a file no longer at the path guards
    // nothing, so lock the file that is there now.
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0) {
      int err = errno;
      ::close(fd);
      return io_error_errno(err);
    }
    if (::stat(path.c_str(), &named) == 0) {
      if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) return std::optional<BlobLock>(BlobLock(fd));
    } else if (errno != ENOENT) {
      int err = errno;
      ::close(fd);
      return io_error_errno(err);
    }
    ::close(fd);
  }
}

BlobLock& BlobLock::operator=(BlobLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

BlobLock::~BlobLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kivo::hub
