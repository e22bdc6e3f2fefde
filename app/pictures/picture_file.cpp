/*
 * Opens a picture once, or takes over a descriptor opened elsewhere, and reads its leading bytes
 * so that later checks need neither the name nor a decoder. Both ways in end with the same leading
 * read, and picture_cost then estimates from those bytes and the file size alone. A fixed table
 * ties extensions to loader names and is searched from either side. Failures to open or read come
 * back as text, while a cost that cannot be told keeps its defaults.
 */
#include "app/pictures/picture_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "core/files/atomic_file.h"
#include "platform/files/regular_file.h"
#include "platform/image/picture_header.h"

namespace kivo_lib::files::vips {
namespace {

using F = ImageFormat;
// Extensions stand here in lower case without the dot, since the lookup compares them exactly. The
// array's length must match its rows: a spare one would hold a null loader, which
// loader_of_library compares as text.
constexpr std::array<LoaderName, 22> kLoaders = {{
    {"png", "pngload", F::Png},          {"jpg", "jpegload", F::Jpeg},      {"jpeg", "jpegload", F::Jpeg},
    {"jpe", "jpegload", F::Jpeg},        {"jfif", "jpegload", F::Jpeg},     {"webp", "webpload", F::Webp},
    {"gif", "gifload", F::Gif},          {"tif", "tiffload", F::Tiff},      {"tiff", "tiffload", F::Tiff},
    {"bmp", "magickload", F::Other},     {"ico", "magickload", F::Other},   {"tga", "magickload", F::Other},
    {"pbm", "ppmload", F::Pnm},          {"pgm", "ppmload", F::Pnm},        {"ppm", "ppmload", F::Pnm},
    {"pnm", "ppmload", F::Pnm},          {"pfm", "ppmload", F::Pnm},        {"hdr", "radload", F::Radiance},
    {"exr", "openexrload", F::OpenExr},  {"avif", "heifload", F::Heif},     {"heic", "heifload", F::Heif},
    {"heif", "heifload", F::Heif},
}};

// pread leaves the descriptor's own offset alone, so whoever reads the picture next is not
// affected. An empty file succeeds with an empty lead.
kivo::Status read_lead(PictureFile& file) {
  file.lead.resize(kLeadBytes);
  ssize_t got;
  do {
    got = ::pread(file.fd.get(), file.lead.data(), file.lead.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return kivo::make_error(kivo_core::files::os_error_text(errno));
  // Cut to what was really read, so that a file of 100 bytes shows 100 bytes and not zeros up to
  // kLeadBytes.
  file.lead.resize(static_cast<size_t>(got));
  return kivo::Status::success();
}

}  // namespace

// The folder part goes first, so "a.d/photo" has no extension. "x.tar.GZ" gives "gz", and ".png"
// gives none because its dot begins the name.
std::string lower_extension(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string extension(name.substr(dot + 1));
  // tolower is undefined for negative values, which a plain char above 127 may be.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// A header that gives no size, or a side over the limit, leaves the defaults: not small, and bytes
// and pixels unknown. A 1000x1000 picture in a 1 MiB file is expected to take 268435456 + 48000000
// + 2097152 = 318532608 bytes.
PictureCost picture_cost(const PictureFile& file) {
  constexpr uint64_t kSmallPixels = 2048 * 2048;
  constexpr uint64_t kSmallFileBytes = 32u << 20;
  // Room for the library, and a few copies of the pixels at up to 16 bytes each.
  constexpr uint64_t kBaseBytes = 256u << 20;
  constexpr uint64_t kBytesPerPixel = 48;
  PictureCost cost;
  const auto header = kivo::image::read_picture_header(file.lead);
  if (header.kind != kivo::image::PictureHeader::Kind::Size) return cost;
  const uint64_t pixels = header.width * header.height;
  if (header.width > kivo::image::kMaxPictureSide || header.height > kivo::image::kMaxPictureSide) return cost;
  cost.small = pixels <= kSmallPixels && file.size <= kSmallFileBytes;
  // Some loaders hold the whole file (WebP, GIF) beside its pixels.
  cost.expected_bytes = kBaseBytes + pixels * kBytesPerPixel + 2 * file.size;
  cost.pixels = pixels;
  // A PNG says its bit depth; JPEG, WebP and GIF hold 8-bit samples.
  const bool png = header.format == kivo::image::PictureFormat::Png;
  // Byte 24 of a PNG is its bit depth, after the signature (8), the chunk's length and type (8)
  // and the two sides (8). A lead too short to hold it counts as 16-bit, the dearer case.
  cost.sample_bytes = png && (file.lead.size() <= 24 || static_cast<unsigned char>(file.lead[24]) == 16) ? 2 : 1;
  return cost;
}

kivo::Result<const LoaderName*> loader_of_extension(const std::string& extension) {
  if (extension.empty()) return kivo::make_error("The image format could not be determined");
  const auto found = std::find_if(kLoaders.begin(), kLoaders.end(),
                                  [&](const LoaderName& entry) { return entry.extension == extension; });
  if (found == kLoaders.end()) {
    return kivo::make_error("The file extension ." + extension + " was not recognized as an image format");
  }
  // Points into the constant table, so it stays valid for the whole run and is never freed.
  return &*found;
}

// Several extensions share a loader and the first row wins: "heifload" gives the "avif" row. Rows
// of one loader agree on the format, but the extension found says nothing about the file's own.
const LoaderName* loader_of_library(std::string_view loader) {
  const auto found = std::find_if(kLoaders.begin(), kLoaders.end(),
                                  [&](const LoaderName& entry) { return entry.loader == loader; });
  return found == kLoaders.end() ? nullptr : &*found;
}

kivo::Status check_size(uint64_t width, uint64_t height) {
  using kivo::image::kMaxPictureSide;
  if (kivo::image::picture_size_fit(width, height, kMaxPictureSide, kMaxImagePixels) !=
      kivo::image::PictureFit::Fits) {
    return kivo::make_error("image size " + std::to_string(width) + "x" + std::to_string(height) +
                            " is outside the supported range (sides 1 to " + std::to_string(kMaxPictureSide) +
                            ", at most " + std::to_string(kMaxImagePixels) + " pixels)");
  }
  return kivo::Status::success();
}

kivo::Result<PictureFile> open_picture(const std::string& path, FolderAnswer folder) {
  PictureFile file;
  file.path = path;
  if (folder == FolderAnswer::SystemError) {
    auto opened = kivo_core::files::open_readable(path);
    if (!opened) return kivo::make_error(opened.error());
    file.fd = UniqueFd(opened->fd);
    file.size = static_cast<uint64_t>(opened->info.st_size);
  } else {
    const auto opened = kivo::files::open_regular_file(path);
    // Tested before the general failure, so a pipe or device gets its own wording and not a system
    // error.
    if (opened.wrong_kind) return kivo::make_error(kivo::files::not_regular_file_text(path));
    if (!opened.ok()) return kivo::make_error(kivo_core::files::os_error_text(opened.error));
    file.fd = UniqueFd(opened.fd);
    file.size = static_cast<uint64_t>(opened.info.st_size);
  }
  if (auto ok = read_lead(file); !ok) return kivo::make_error(ok.error());
  if (after_picture_check) after_picture_check(path);
  return file;
}

// The size is the caller's figure and is not measured again here.
kivo::Result<PictureFile> picture_of_descriptor(std::string path, UniqueFd fd, uint64_t size) {
  PictureFile file;
  file.path = std::move(path);
  file.fd = std::move(fd);
  file.size = size;
  if (auto ok = read_lead(file); !ok) return kivo::make_error(ok.error());
  return file;
}

}  // namespace kivo_lib::files::vips
