#include "platform/image/file_window.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kivo::image {

bool FileWindow::holds(uint64_t offset, size_t length) const {
  return offset >= window_at_ && offset - window_at_ + length <= window_.size();
}

kivo::Status FileWindow::fill(uint64_t offset, size_t length) {
  window_at_ = offset;
  window_.resize(static_cast<size_t>(std::min<uint64_t>(std::max(length, window_bytes_), size_ - offset)));
  size_t got = 0;
  while (got < window_.size()) {
    const ssize_t n = ::pread(fd_, window_.data() + got, window_.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      window_.clear();
      return kivo::make_error(std::strerror(error));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  window_.resize(got);
  return kivo::Status::success();
}

kivo::Result<std::string_view> FileWindow::at(uint64_t offset, size_t length) {
  if (offset >= size_) return std::string_view();
  length = static_cast<size_t>(std::min<uint64_t>(length, size_ - offset));
  if (fd_ < 0) return memory_.substr(static_cast<size_t>(offset), length);
  if (!holds(offset, length)) {
    if (auto ok = fill(offset, length); !ok) return kivo::make_error(ok.error());
  }
  const size_t start = static_cast<size_t>(offset - window_at_);
  return std::string_view(window_).substr(std::min(start, window_.size()), length);
}

kivo::Result<std::string_view> FileWindow::from(uint64_t offset) {
  if (offset >= size_) return std::string_view();
  if (fd_ < 0) return memory_.substr(static_cast<size_t>(offset));
  if (!holds(offset, 1)) {
    if (auto ok = fill(offset, window_bytes_); !ok) return kivo::make_error(ok.error());
    if (window_.empty()) return std::string_view();
  }
  return std::string_view(window_).substr(static_cast<size_t>(offset - window_at_));
}

}  // namespace kivo::image
