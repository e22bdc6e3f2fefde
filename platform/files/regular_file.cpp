#include "platform/files/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kivo::files {

std::string not_regular_file_text(std::string_view path) { return "not a regular file: " + std::string(path); }

OpenedFile checked_regular_file(int fd, Accept accept) {
  OpenedFile out;
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  if (::fstat(fd, &out.info) != 0) {
    out.error = errno;
    ::close(fd);
    return out;
  }
  const bool wanted = S_ISREG(out.info.st_mode) || (accept == Accept::FileOrFolder && S_ISDIR(out.info.st_mode));
  if (!wanted) {
    out.wrong_kind = true;
    ::close(fd);
    return out;
  }
  // Readers (stdio, libraries given the descriptor) expect blocking reads.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  out.fd = fd;
  return out;
}

OpenedFile open_regular_file(const std::string& path, int extra_flags, Accept accept) {
  return open_regular_file_at(AT_FDCWD, path, extra_flags, accept);
}

OpenedFile open_regular_file_at(int folder, const std::string& name, int extra_flags, Accept accept) {
  // O_NOCTTY: a terminal at the name must not become ours either.
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_flags);
  if (fd < 0 && errno == ENXIO) {
    // A socket cannot be opened at all; it is refused in the same words.
    const int error = errno;
    struct stat info {};
    const int follow = (extra_flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
    OpenedFile out;
    out.error = error;
    out.wrong_kind = ::fstatat(folder, name.c_str(), &info, follow) == 0 && S_ISSOCK(info.st_mode);
    return out;
  }
  return checked_regular_file(fd, accept);
}

}  // namespace kivo::files
