#include "app/files/vips_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <utility>

#include "app/files/image_signature.h"
#include "core/files/atomic_file.h"
#include "platform/image/picture_header.h"

namespace kivo_lib::files::vips {
namespace {

struct LoaderName {
  std::string_view extension;
  const char* loader;
  ImageFormat format;  // the signature the loader needs; Other: it finds the format itself
};

using F = ImageFormat;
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

// Leading bytes read for the checks: enough for a JPEG frame header behind
// the usual metadata segments.
constexpr size_t kLeadBytes = 64 * 1024;

// The extension of the last component, lower-cased; empty when none.
std::string lower_extension(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

kivo::Result<Image> checked(Image image) {
  if (auto ok = check_size(static_cast<uint64_t>(image.width()), static_cast<uint64_t>(image.height())); !ok) {
    return kivo::make_error(ok.error());
  }
  return image;
}

VipsAccess access_of(Access access) {
  return access == Access::Sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
}

}  // namespace

Image& Image::operator=(Image&& other) noexcept {
  std::swap(image_, other.image_);
  return *this;
}

Image::~Image() {
  if (image_) g_object_unref(image_);
}

void start() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("kivo") != 0) return;
    // Loads are cached by file name: a rewritten file would come back with its old pixels.
    vips_cache_set_max(0);
  });
}

std::string error_text() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "image library error" : text;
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

kivo::Status check_image_file(const std::string& path, ImageFormat expected, std::string_view extension) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kivo::make_error(kivo_core::files::os_error_text(errno));
  struct stat st {};
  std::string lead(kLeadBytes, '\0');
  ssize_t got = -1;
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISREG(st.st_mode)) {
    do {
      got = ::pread(fd, lead.data(), lead.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) error = errno;
  }
  ::close(fd);
  if (error != 0) return kivo::make_error(kivo_core::files::os_error_text(error));
  if (!S_ISREG(st.st_mode)) return kivo::make_error("not a regular file: " + path);
  lead.resize(static_cast<size_t>(got));
  if (lead.empty()) return kivo::make_error("the image file is empty");

  const ImageFormat found = sniff_format(lead);
  if (expected != ImageFormat::Other && found != expected) {
    return kivo::make_error("the file content is not " + std::string(format_name(expected)) +
                            " as its extension ." + std::string(extension) + " says");
  }
  if (static_cast<uint64_t>(st.st_size) < minimum_file_size(found)) {
    return kivo::make_error("the " + std::string(format_name(found)) + " file is truncated: " +
                            std::to_string(st.st_size) + " bytes cannot hold its header");
  }
  // Zero sides are left to the loader (a GIF may leave its screen size to its frames).
  if (const auto size = declared_size(found, lead); size && size->width > 0 && size->height > 0) {
    return check_size(size->width, size->height);
  }
  return kivo::Status::success();
}

kivo::Result<Image> load_by_extension(const std::string& path, Access access) {
  start();
  const std::string extension = lower_extension(path);
  if (extension.empty()) return kivo::make_error("The image format could not be determined");
  const auto found = std::find_if(kLoaders.begin(), kLoaders.end(),
                                  [&](const LoaderName& entry) { return entry.extension == extension; });
  if (found == kLoaders.end()) {
    return kivo::make_error("The file extension ." + extension + " was not recognized as an image format");
  }
  if (auto ok = check_image_file(path, found->format, extension); !ok) return kivo::make_error(ok.error());
  Image image;
  if (vips_call(found->loader, path.c_str(), image.out(), "access", access_of(access), "fail_on", VIPS_FAIL_ON_ERROR,
                nullptr) != 0) {
    return kivo::make_error(error_text());
  }
  return checked(std::move(image));
}

kivo::Result<Image> load_sniffed(const std::string& path) {
  start();
  if (auto ok = check_image_file(path, ImageFormat::Other, lower_extension(path)); !ok) {
    return kivo::make_error(ok.error());
  }
  const char* loader = vips_foreign_find_load(path.c_str());
  if (!loader) return kivo::make_error(error_text());
  Image image;
  if (vips_call(loader, path.c_str(), image.out(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                nullptr) != 0) {
    return kivo::make_error(error_text());
  }
  return checked(std::move(image));
}

kivo::Result<Image> to_rgb8(VipsImage* image) {
  VipsImage* current = image;
  Image srgb;
  if (vips_colourspace(current, srgb.out(), VIPS_INTERPRETATION_sRGB, nullptr) == 0) {
    current = srgb.get();
  } else {
    vips_error_clear();
  }
  Image three;
  if (current->Bands >= 3) {
    if (vips_extract_band(current, three.out(), 0, "n", 3, nullptr) != 0) return kivo::make_error(error_text());
  } else {
    Image first;
    if (vips_extract_band(current, first.out(), 0, nullptr) != 0) return kivo::make_error(error_text());
    VipsImage* copies[3] = {first.get(), first.get(), first.get()};
    if (vips_bandjoin(copies, three.out(), 3, nullptr) != 0) return kivo::make_error(error_text());
  }
  Image bytes;
  if (vips_cast_uchar(three.get(), bytes.out(), nullptr) != 0) return kivo::make_error(error_text());
  Image tagged;
  if (vips_copy(bytes.get(), tagged.out(), "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    return kivo::make_error(error_text());
  }
  return tagged;
}

kivo::Status save_png(VipsImage* image, int folder, const std::string& name) {
  return kivo_core::files::write_file_atomic_at(folder, name, [image](int fd) -> kivo::Status {
    VipsTarget* target = vips_target_new_to_descriptor(fd);
    if (!target) return kivo::make_error(error_text());
    const int failed = vips_pngsave_target(image, target, "strip", TRUE, nullptr);
    const int ended = failed ? 0 : vips_target_end(target);
    g_object_unref(target);
    if (failed || ended) return kivo::make_error(error_text());
    return kivo::Status::success();
  });
}

}  // namespace kivo_lib::files::vips
