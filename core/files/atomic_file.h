// Whole-file reads and atomic file replacement. A replacement is written to a
// temporary file in the same folder, flushed to disk and renamed over the
// target, so readers see either the old or the new content, never a mix; on
// any failure the temporary file is removed and the target stays as it was.
// Temporary files are named ".<name>.tmp-<12 hex digits>" (see
// is_atomic_temp_name), so those left by a killed writer can be found.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files/regular_file.h"
#include "platform/result.h"

namespace kivo_core::files {

// Operating-system error text for an errno value, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// Opens a regular file for reading (the caller closes the descriptor),
// without blocking on whatever else may be at the path: a folder gives the
// system's text for EISDIR, a pipe, socket or device "not a regular file:
// {path}", other failures the system's text.
kivo::Result<kivo::files::OpenedFile> open_readable(const std::string& path);

// The whole content of a regular file (open_readable).
kivo::Result<std::string> read_file(const std::string& path);

// Fills the temporary file through its open descriptor (positioned at 0).
using FileFiller = std::function<kivo::Status(int fd)>;

// Replaces (or creates) `path` with what `fill` writes. Permission bits: the
// explicit `mode` when given, else those of the existing regular file, else
// 0666 minus the umask. The owner is kept where the process may set it. The
// path is never opened for writing: a symbolic link there is itself replaced
// by the new file and whatever it pointed to stays untouched.
kivo::Status write_file_atomic(const std::string& path, const FileFiller& fill,
                               std::optional<mode_t> mode = std::nullopt);
kivo::Status write_file_atomic(const std::string& path, std::string_view bytes,
                               std::optional<mode_t> mode = std::nullopt);

// The same for the plain `name` in the open folder `folder` (O_PATH will do):
// a folder reached without following links stays the one written into.
kivo::Status write_file_atomic_at(int folder, const std::string& name, const FileFiller& fill,
                                  std::optional<mode_t> mode = std::nullopt);
kivo::Status write_file_atomic_at(int folder, const std::string& name, std::string_view bytes,
                                  std::optional<mode_t> mode = std::nullopt);

// Creates `path` with `bytes` and `mode` only when nothing exists there yet:
// the content goes to a temporary file beside it, is flushed, and is then
// linked into place, which never replaces an existing file. So the file is
// never seen incomplete, and of concurrent creators (threads or processes)
// exactly one wins. Answers true when this call created the file, false when
// the path already existed.
kivo::Result<bool> create_file_once(const std::string& path, std::string_view bytes, mode_t mode);

// True for a name of the form the temporary files of write_file_atomic and
// create_file_once take: ".<name>.tmp-" followed by 12 lower-case hex digits.
bool is_atomic_temp_name(std::string_view name);

// Writes all bytes to fd, retrying short writes.
kivo::Status write_all(int fd, std::string_view bytes);

// Copies `length` bytes of `src_fd` from `offset` to the current position of
// `dst_fd`; fails when the source ends early.
kivo::Status copy_range(int src_fd, uint64_t offset, uint64_t length, int dst_fd);

}  // namespace kivo_core::files
