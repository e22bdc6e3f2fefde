#include "app/files/image_metadata_commands.h"

#include <string_view>

#include "app/files/source_path.h"
#include "app/files/vips_image.h"
#include "core/files/files.h"
#include "core/files/mp4_video_size.h"
#include "platform/runtime/freed_memory.h"

namespace kivo_lib::files {
namespace {

std::string size_json(uint64_t width, uint64_t height) {
  return "{\"height\":" + std::to_string(height) + ",\"width\":" + std::to_string(width) + "}";
}

// The file is opened once; a folder is answered in the system's words.
kivo::Result<std::string> decoded_size(const std::string& path) {
  auto file = vips::open_picture(path, vips::FolderAnswer::SystemError);
  if (!file) return kivo::make_error(file.error());
  const vips::LibraryTurn turn;
  auto image = vips::load_by_content(*file);
  if (!image) return kivo::make_error(image.error());
  auto rgb = vips::to_rgb8(image->get());
  if (!rgb) return kivo::make_error(rgb.error());
  // Decode every pixel, so a damaged file is refused; rows stream through.
  double ignored = 0;
  if (vips_min(rgb->get(), &ignored, nullptr) != 0) return kivo::make_error(vips::error_text());
  if (auto ok = vips::check_read(image->get()); !ok) return kivo::make_error(ok.error());
  return size_json(static_cast<uint64_t>(rgb->width()), static_cast<uint64_t>(rgb->height()));
}

kivo::Result<std::string> image_size(const std::string& path) {
  auto size = decoded_size(path);
  // What the picture's loader took goes back, decoded or not: the program's
  // allocator keeps freed pages otherwise.
  kivo::runtime::release_freed_memory();
  return size;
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
