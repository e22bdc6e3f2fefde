// A picture file's bytes, from memory or read from its descriptor a window at
// a time, for the walkers of a picture's structure (picture_structure.h):
// they look at a few bytes here and there of files of any length without
// holding the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kivo::image {

class FileWindow {
 public:
  // How many bytes a window of the file holds.
  static constexpr size_t kWindowBytes = 64 * 1024;

  explicit FileWindow(std::string_view bytes) : memory_(bytes), size_(bytes.size()) {}
  // The file open at `fd` (its offset left alone), as far as `size`, the
  // size it had when it was opened: a longer file is read no further. Tests
  // give a smaller window, to put what they read across its edges.
  FileWindow(int fd, uint64_t size, size_t window_bytes = kWindowBytes)
      : fd_(fd), size_(size), window_bytes_(window_bytes < 1 ? 1 : window_bytes) {}
  FileWindow(const FileWindow&) = delete;
  FileWindow& operator=(const FileWindow&) = delete;

  uint64_t size() const { return size_; }

  // The bytes at [offset, offset + length): fewer where the file ends (or
  // where it ended early, cut while it is read), none past its end. Valid
  // until the next call; an error only when a read fails.
  kivo::Result<std::string_view> at(uint64_t offset, size_t length);

  // The bytes from `offset` on, as many as are at hand: at least one unless
  // the file ends there.
  kivo::Result<std::string_view> from(uint64_t offset);


 private:
  kivo::Status fill(uint64_t offset, size_t length);
  bool holds(uint64_t offset, size_t length) const;

  int fd_ = -1;
  std::string_view memory_;
  uint64_t size_ = 0;
  size_t window_bytes_ = kWindowBytes;
  uint64_t window_at_ = 0;
  std::string window_;
};

}  // namespace kivo::image
