#include "app/files/image_metadata_commands.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "app/files/source_path.h"
#include "app/files/vips_image.h"
#include "core/files/files.h"
#include "core/files/mp4_video_size.h"
#include "core/tensor/image_codec.h"
#include "platform/runtime/freed_memory.h"

namespace kivo_lib::files {
namespace {

std::string size_json(uint64_t width, uint64_t height) {
  return "{\"height\":" + std::to_string(height) + ",\"width\":" + std::to_string(width) + "}";
}

// Small pictures are read beside a long command's turn: the renders
// browser asks for each one it shows. At 3 bytes a pixel, a few of them at
// once hold little.
constexpr uint64_t kSmallPicturePixels = 2048 * 2048;
constexpr uint64_t kSmallPictureBytes = 16u << 20;

uint32_t big_endian32(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The size of a small PNG whose every pixel libpng decodes; nothing for any
// other file, or when the decoding fails.
std::optional<std::string> small_png_size(const vips::PictureFile& file) {
  constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  const std::string_view lead = file.lead;
  if (lead.size() < 24 || !lead.starts_with(kSignature) || lead.substr(12, 4) != "IHDR") return std::nullopt;
  const uint64_t width = big_endian32(lead, 16), height = big_endian32(lead, 20);
  if (width == 0 || height == 0 || width * height > kSmallPicturePixels || file.size > kSmallPictureBytes) {
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(file.size), '\0');
  for (size_t got = 0; got < bytes.size();) {
    const ssize_t n = ::pread(file.fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  const auto decoded = kivo_core::files::decode_image_bytes(bytes, "png");
  if (!decoded || !vips::check_size(decoded->width, decoded->height)) return std::nullopt;
  return size_json(decoded->width, decoded->height);
}

// The file is opened once; a folder is answered in the system's words.
kivo::Result<std::string> decoded_size(const std::string& path, std::stop_token stop) {
  auto file = vips::open_picture(path, vips::FolderAnswer::SystemError);
  if (!file) return kivo::make_error(file.error());
  const vips::LibraryTurn turn;
  auto image = vips::load_by_content(*file);
  if (!image) return kivo::make_error(image.error());
  const vips::StopWhenAsked stop_reading(image->get(), stop);
  auto rgb = vips::to_rgb8(image->get());
  if (!rgb) return kivo::make_error(rgb.error());
  // Decode every pixel, so a damaged file is refused; rows stream through.
  double ignored = 0;
  if (vips_min(rgb->get(), &ignored, nullptr) != 0) return kivo::make_error(vips::error_text());
  if (auto ok = vips::check_read(image->get()); !ok) return kivo::make_error(ok.error());
  return size_json(static_cast<uint64_t>(rgb->width()), static_cast<uint64_t>(rgb->height()));
}

kivo::Result<std::string> image_size(const std::string& path, std::stop_token stop) {
  auto size = decoded_size(path, stop);
  // What the picture's loader took goes back, decoded or not: the program's
  // allocator keeps freed pages otherwise.
  kivo::runtime::release_freed_memory();
  return size;
}

// The answer for a path that is refused, has no extension or names a video;
// nothing for a picture.
std::optional<kivo::Result<std::string>> answer_without_picture(const std::string& input) {
  if (auto ok = check_source_path(input); !ok) return kivo::make_error(ok.error());
  const auto extension = kivo_core::files::file_extension(input);
  if (!extension) return kivo::make_error("no metadata");
  if (*extension == "mp4") {
    auto size = kivo_core::files::mp4_video_size(input);
    if (!size) return kivo::make_error(size.error());
    return size_json(size->width, size->height);
  }
  return std::nullopt;
}

}  // namespace

std::optional<kivo::Result<std::string>> image_metadata_at_once(const std::string& input) {
  if (auto answer = answer_without_picture(input)) return answer;
  auto file = vips::open_picture(input, vips::FolderAnswer::SystemError);
  if (!file) return kivo::make_error(file.error());
  if (auto size = small_png_size(*file)) return std::move(*size);
  return std::nullopt;
}

kivo::Result<std::string> get_image_metadata(const std::string& input, std::stop_token stop) {
  if (auto answer = answer_without_picture(input)) return std::move(*answer);
  return image_size(input, std::move(stop));
}

kivo::Result<std::string> png_load_metadata(const std::string& path) {
  if (auto ok = check_source_path(path); !ok) return kivo::make_error(ok.error() + " error getting png no metadata");
  auto record = kivo_core::files::load_metadata(path);
  if (!record) return kivo::make_error(record.error() + " error getting png no metadata");
  if (!record->has_value()) return kivo::make_error("no metadata");
  return (*record)->to_json_text();
}

}  // namespace kivo_lib::files
