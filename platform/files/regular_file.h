// Opening a named file for reading without the open itself blocking: a
// named pipe without a writer, a socket or a device at the name would hold
// the caller (a command's worker) until someone else acted. The name is
// opened non-blocking, the descriptor is checked with fstat, and anything
// but a regular file (or a folder where one is asked for) is closed again
// and refused as "not a regular file: {path}". The descriptor handed back
// reads in the normal blocking mode.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace kivo::files {

enum class Accept { File, FileOrFolder };

// An open that succeeded (fd >= 0, the caller closes it) or why not.
struct OpenedFile {
  int fd = -1;
  int error = 0;            // errno of a failed open or fstat
  bool wrong_kind = false;  // opened, but neither a regular file nor an accepted folder
  struct stat info {};

  bool ok() const { return fd >= 0; }
};

// "not a regular file: {path}", the refusal every reader gives.
std::string not_regular_file_text(std::string_view path);

// Opens `path` with O_RDONLY, O_CLOEXEC and `extra_flags` (O_NOFOLLOW, ...).
OpenedFile open_regular_file(const std::string& path, int extra_flags = 0, Accept accept = Accept::File);

// The same for `name` in the open folder `folder`.
OpenedFile open_regular_file_at(int folder, const std::string& name, int extra_flags = 0,
                                Accept accept = Accept::File);

// Checks an open descriptor the same way and clears its O_NONBLOCK; on
// refusal the descriptor is closed and the answer's fd is -1.
OpenedFile checked_regular_file(int fd, Accept accept = Accept::File);

}  // namespace kivo::files
