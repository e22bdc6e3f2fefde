#include "app/files/image_metadata_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "app/files/source_path.h"
#include "app/files/vips_image.h"
#include "core/files/atomic_file.h"
#include "core/files/files.h"
#include "core/files/mp4_video_size.h"

namespace kivo_lib::files {
namespace {

std::string size_json(uint64_t width, uint64_t height) {
  return "{\"height\":" + std::to_string(height) + ",\"width\":" + std::to_string(width) + "}";
}

// The file must open and its leading bytes be readable; the texts are the
// operating system's. Only regular files (and folders, for the system's
// text) get that far: a pipe or device would hold the reader.
kivo::Status check_readable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kivo::make_error(kivo_core::files::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    ::close(fd);
    return kivo::make_error("not a regular file: " + path);
  }
  char lead[16];
  ssize_t n;
  do {
    n = ::read(fd, lead, sizeof lead);
  } while (n < 0 && errno == EINTR);
  const int read_error = errno;
  ::close(fd);
  if (n < 0) return kivo::make_error(kivo_core::files::os_error_text(read_error));
  return kivo::Status::success();
}

kivo::Result<std::string> image_size(const std::string& path) {
  if (auto ok = check_readable(path); !ok) return kivo::make_error(ok.error());
  vips::start();
  // Leading bytes first; a format they do not name falls back to the extension.
  const bool recognised = vips_foreign_find_load(path.c_str()) != nullptr;
  if (!recognised) vips_error_clear();
  auto image = recognised ? vips::load_sniffed(path) : vips::load_by_extension(path, vips::Access::Sequential);
  if (!image) return kivo::make_error(image.error());
  auto rgb = vips::to_rgb8(image->get());
  if (!rgb) return kivo::make_error(rgb.error());
  // Decode every pixel, so a damaged file is refused; rows stream through.
  double ignored = 0;
  if (vips_min(rgb->get(), &ignored, nullptr) != 0) return kivo::make_error(vips::error_text());
  return size_json(static_cast<uint64_t>(rgb->width()), static_cast<uint64_t>(rgb->height()));
}

}  // namespace

kivo::Result<std::string> get_image_metadata(const std::string& input) {
  if (auto ok = check_source_path(input); !ok) return kivo::make_error(ok.error());
  const auto extension = kivo_core::files::file_extension(input);
  if (!extension) return kivo::make_error("no metadata");
  if (*extension == "mp4") {
    auto size = kivo_core::files::mp4_video_size(input);
    if (!size) return kivo::make_error(size.error());
    return size_json(size->width, size->height);
  }
  return image_size(input);
}

kivo::Result<std::string> png_load_metadata(const std::string& path) {
  if (auto ok = check_source_path(path); !ok) return kivo::make_error(ok.error() + " error getting png no metadata");
  auto record = kivo_core::files::load_metadata(path);
  if (!record) return kivo::make_error(record.error() + " error getting png no metadata");
  if (!record->has_value()) return kivo::make_error("no metadata");
  return (*record)->to_json_text();
}

}  // namespace kivo_lib::files
