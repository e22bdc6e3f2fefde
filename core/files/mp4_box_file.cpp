#include "core/files/mp4_box_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files/atomic_file.h"

namespace kivo_core::files::mp4 {

BoxFile::~BoxFile() {
  if (fd_ >= 0) ::close(fd_);
}

kivo::Status BoxFile::open(const std::string& path) {
  const auto opened = open_readable(path);
  if (!opened) return kivo::make_error(opened.error());
  fd_ = opened->fd;
  size_ = static_cast<uint64_t>(opened->info.st_size);
  return kivo::Status::success();
}

kivo::Result<std::string> BoxFile::read_at(uint64_t offset, uint64_t length) const {
  std::string out(length, '\0');
  uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return kivo::make_error(os_error_text(errno));
    }
    if (n == 0) return kivo::make_error("failed to fill whole buffer");
    done += static_cast<uint64_t>(n);
  }
  return out;
}

uint64_t read_be(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

kivo::Result<HeaderRead> read_box_header(const BoxFile& file, uint64_t offset, uint64_t end) {
  HeaderRead read;
  read.box.offset = offset;
  const uint64_t remaining = end > offset ? end - offset : 0;
  if (remaining < 8) {
    read.fault = HeaderFault::Truncated;
    return read;
  }
  auto header = file.read_at(offset, std::min<uint64_t>(remaining, 16));
  if (!header) return kivo::make_error(header.error());
  const auto* h = reinterpret_cast<const unsigned char*>(header->data());
  read.box.type = header->substr(4, 4);
  const uint64_t size32 = read_be(h, 4);
  if (size32 == 1) {
    read.large = true;
    read.box.header_size = 16;
    if (remaining < 16) {
      read.fault = HeaderFault::Truncated;
      return read;
    }
    const uint64_t size64 = read_be(h + 8, 8);
    if (size64 == 0) {
      read.box.runs_to_end = true;
      read.box.size = remaining;
    } else if (size64 < 16) {
      read.fault = HeaderFault::Size64TooSmall;
      read.box.size = size64;
    } else {
      read.box.size = size64;
    }
  } else if (size32 == 0) {
    read.box.runs_to_end = true;
    read.box.size = remaining;
  } else if (size32 < 8) {
    read.fault = HeaderFault::SizeTooSmall;
    read.box.size = size32;
  } else {
    read.box.size = size32;
  }
  if (read.fault == HeaderFault::None && read.box.size > remaining) read.fault = HeaderFault::PastEnd;
  return read;
}

}  // namespace kivo_core::files::mp4
