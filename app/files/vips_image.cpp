#include "app/files/vips_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "app/files/image_signature.h"
#include "core/files/atomic_file.h"
#include "platform/files/regular_file.h"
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

// Owns one reference to a source.
class Source {
 public:
  explicit Source(VipsSource* source) : source_(source) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source() {
    if (source_) g_object_unref(source_);
  }
  VipsSource* get() const { return source_; }

 private:
  VipsSource* source_;
};

// A source reading the open file from its first byte: the copy the library
// makes of the descriptor shares its offset, which an earlier source moved.
VipsSource* source_of(const PictureFile& file) {
  if (::lseek(file.fd.get(), 0, SEEK_SET) != 0) {
    vips_error_system(errno, "source", "%s", "cannot seek to the start");
    return nullptr;
  }
  return vips_source_new_from_descriptor(file.fd.get());
}

kivo::Result<const LoaderName*> loader_of_extension(const std::string& extension) {
  if (extension.empty()) return kivo::make_error("The image format could not be determined");
  const auto found = std::find_if(kLoaders.begin(), kLoaders.end(),
                                  [&](const LoaderName& entry) { return entry.extension == extension; });
  if (found == kLoaders.end()) {
    return kivo::make_error("The file extension ." + extension + " was not recognized as an image format");
  }
  return &*found;
}

// Checks an open file before a loader may see it: non-empty, starting with
// the signature of `expected` (any signature for Other), long enough for
// that format's header, its declared size (where the first bytes hold it)
// inside the limits. `extension` is for the message.
kivo::Status check_picture(const PictureFile& file, ImageFormat expected, std::string_view extension) {
  if (file.lead.empty()) return kivo::make_error("the image file is empty");
  const ImageFormat found = sniff_format(file.lead);
  if (expected != ImageFormat::Other && found != expected) {
    return kivo::make_error("the file content is not " + std::string(format_name(expected)) +
                            " as its extension ." + std::string(extension) + " says");
  }
  if (file.size < minimum_file_size(found)) {
    return kivo::make_error("the " + std::string(format_name(found)) + " file is truncated: " +
                            std::to_string(file.size) + " bytes cannot hold its header");
  }
  // Zero sides are left to the loader (a GIF may leave its screen size to its frames).
  if (const auto size = declared_size(found, file.lead); size && size->width > 0 && size->height > 0) {
    return check_size(size->width, size->height);
  }
  return kivo::Status::success();
}

// Most bytes read into memory for a loader that takes no descriptor: the
// largest picture the limits allow, uncompressed at four bytes a pixel, and
// room for its headers and palette.
constexpr uint64_t kMaxBufferedBytes = kMaxImagePixels * 4 + (uint64_t{1} << 20);

// The open file's bytes from the start, as far as its size when opened.
kivo::Result<VipsBlob*> read_into_memory(const PictureFile& file) {
  if (file.size > kMaxBufferedBytes) {
    return kivo::make_error("the image file is too large: " + std::to_string(file.size) + " bytes (at most " +
                            std::to_string(kMaxBufferedBytes) + ")");
  }
  auto* bytes = static_cast<char*>(g_malloc(std::max<size_t>(file.size, 1)));
  size_t got = 0;
  while (got < file.size) {
    const ssize_t n = ::pread(file.fd.get(), bytes + got, file.size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      g_free(bytes);
      return kivo::make_error(kivo_core::files::os_error_text(error));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return vips_blob_new(
      [](void* data, void*) {
        g_free(data);
        return 0;
      },
      bytes, got);
}

// Every loader reads the checked file, never its name: a loader that takes
// a source reads the descriptor; one that takes only memory (ImageMagick's)
// a copy of the bytes; one that takes only a name (OpenEXR's) the name
// /proc/self/fd/N of a copy of the descriptor, which opens the same file
// whatever the picture's name holds by then. That copy stays open as long
// as the image, which may open it again for the pixels.
kivo::Result<Image> decode(const PictureFile& file, const LoaderName& loader, Access access) {
  Image image;
  const std::string source_loader = std::string(loader.loader) + "_source";
  const std::string buffer_loader = std::string(loader.loader) + "_buffer";
  if (vips_type_find("VipsOperation", source_loader.c_str()) != 0) {
    Source source(source_of(file));
    if (!source.get() || vips_call(source_loader.c_str(), source.get(), image.out(), "access", access_of(access),
                                   "fail_on", VIPS_FAIL_ON_ERROR, nullptr) != 0) {
      return kivo::make_error(error_text());
    }
    return image;
  }
  if (vips_type_find("VipsOperation", buffer_loader.c_str()) != 0) {
    auto blob = read_into_memory(file);
    if (!blob) return kivo::make_error(blob.error());
    const int failed = vips_call(buffer_loader.c_str(), *blob, image.out(), "access", access_of(access), "fail_on",
                                 VIPS_FAIL_ON_ERROR, nullptr);
    vips_area_unref(VIPS_AREA(*blob));
    if (failed != 0) return kivo::make_error(error_text());
    return image;
  }
  auto copy = std::make_unique<UniqueFd>(::fcntl(file.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy->valid()) return kivo::make_error(kivo_core::files::os_error_text(errno));
  const std::string name = "/proc/self/fd/" + std::to_string(copy->get());
  if (vips_call(loader.loader, name.c_str(), image.out(), "access", access_of(access), "fail_on", VIPS_FAIL_ON_ERROR,
                nullptr) != 0) {
    return kivo::make_error(error_text());
  }
  g_object_set_data_full(G_OBJECT(image.get()), "kivo-picture-fd", copy.release(),
                         [](gpointer fd) { delete static_cast<UniqueFd*>(fd); });
  return image;
}

kivo::Result<Image> load_with(const PictureFile& file, const LoaderName& loader, Access access) {
  if (auto ok = check_picture(file, loader.format, loader.extension); !ok) return kivo::make_error(ok.error());
  auto image = decode(file, loader, access);
  if (!image) return kivo::make_error(image.error());
  return checked(std::move(*image));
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
    // Loads are cached by file name: a rewritten file would come back with
    // its old pixels, and a /proc/self/fd name (see decode) names another
    // file once its descriptor is closed.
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
    if (opened.wrong_kind) return kivo::make_error(kivo::files::not_regular_file_text(path));
    if (!opened.ok()) return kivo::make_error(kivo_core::files::os_error_text(opened.error));
    file.fd = UniqueFd(opened.fd);
    file.size = static_cast<uint64_t>(opened.info.st_size);
  }
  file.lead.resize(kLeadBytes);
  ssize_t got;
  do {
    got = ::pread(file.fd.get(), file.lead.data(), file.lead.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return kivo::make_error(kivo_core::files::os_error_text(errno));
  file.lead.resize(static_cast<size_t>(got));
  if (after_picture_check) after_picture_check(path);
  return file;
}

kivo::Result<Image> load_by_extension(const std::string& path, Access access) {
  start();
  const auto found = loader_of_extension(lower_extension(path));
  if (!found) return kivo::make_error(found.error());
  auto file = open_picture(path);
  if (!file) return kivo::make_error(file.error());
  return load_with(*file, **found, access);
}

kivo::Result<Image> load_by_content(const PictureFile& file) {
  start();
  // An empty file is left to the extension's checks, which refuse it.
  if (!file.lead.empty()) {
    Source source(source_of(file));
    if (!source.get()) return kivo::make_error(error_text());
    if (const char* loader = vips_foreign_find_load_source(source.get())) {
      if (auto ok = check_picture(file, ImageFormat::Other, lower_extension(file.path)); !ok) {
        return kivo::make_error(ok.error());
      }
      Image image;
      if (vips_call(loader, source.get(), image.out(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                    nullptr) != 0) {
        return kivo::make_error(error_text());
      }
      return checked(std::move(image));
    }
    vips_error_clear();
  }
  const auto found = loader_of_extension(lower_extension(file.path));
  if (!found) return kivo::make_error(found.error());
  return load_with(file, **found, Access::Sequential);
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
