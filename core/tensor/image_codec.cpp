#include "core/tensor/image_codec.h"

// Codec choice: libpng for PNG (exact control of palette, grey, 16-bit and
// alpha handling); libvips for every other format, since one library then
// covers JPEG, WebP, TIFF, GIF, EXR, HEIF/AVIF, PNM, Radiance and (through
// ImageMagick) BMP, ICO and TGA.
#include <png.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/files/atomic_file.h"
#include "core/tensor/exif_orientation.h"
#include "platform/image/file_window.h"
#include "platform/image/picture_header.h"
#include "platform/image/picture_structure.h"

// The library's threads wait for work for 15 s, then end; a task handed to
// one at the moment its wait runs out is lost (its caller waits forever) or
// handed to a thread already freed (a crash), in every release from 8.14.1
// until 8.15.4 rewrote it. This program's own definition, found before the
// library's, waits without end: its threads are kept, as they were before.
extern "C" int vips_semaphore_down_timeout(VipsSemaphore* semaphore, gint64 /*timeout*/) {
  return vips_semaphore_down(semaphore);
}

namespace kivo_core::files {

namespace {

constexpr std::array<std::string_view, 21> kReadable = {
    "png", "jpg", "jpeg", "jpe", "jfif", "webp", "tif", "tiff", "gif", "exr", "bmp",
    "ico", "pbm", "pgm",  "ppm", "pnm",  "pfm",  "hdr", "tga",  "avif", "heic"};
constexpr std::array<std::string_view, 13> kWritable = {"png", "jpg",  "jpeg", "jpe", "jfif", "webp", "tif",
                                                        "tiff", "gif", "bmp", "ppm", "pnm", "avif"};

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

bool listed(std::string_view extension, auto const& list) {
  return std::find(list.begin(), list.end(), extension) != list.end();
}

kivo::Error unknown_format(std::string_view extension) {
  if (extension.empty()) return kivo::make_error("The image format could not be determined");
  return kivo::make_error("The file extension ." + std::string(extension) + " was not recognized as an image format");
}

// ---- orientation -----------------------------------------------------------

// Puts stored row `y` (3 bytes a pixel) of a width x height picture where it
// shows in `shown`, turned by `orientation`.
void place_row(const uint8_t* row, uint32_t y, uint32_t width, uint32_t height, int orientation, uint8_t* shown) {
  const bool swapped = orientation_swaps_sides(orientation);
  const uint64_t shown_width = swapped ? height : width;
  const auto index = [&](uint32_t x) {
    const ShownPlace place = shown_place(x, y, width, height, orientation);
    return static_cast<int64_t>(place.y * shown_width + place.x);
  };
  const int64_t first = index(0);
  const int64_t step = width > 1 ? index(1) - first : 0;
  for (uint32_t x = 0; x < width; ++x) {
    std::memcpy(shown + (first + step * static_cast<int64_t>(x)) * 3, row + static_cast<size_t>(x) * 3, 3);
  }
}

// The stored picture as it shows.
RgbImage turned(const RgbImage& stored, int orientation) {
  RgbImage shown;
  const bool swapped = orientation_swaps_sides(orientation);
  shown.width = swapped ? stored.height : stored.width;
  shown.height = swapped ? stored.width : stored.height;
  shown.pixels.resize(stored.pixels.size());
  for (uint32_t y = 0; y < stored.height; ++y) {
    place_row(stored.pixels.data() + static_cast<size_t>(y) * stored.width * 3, y, stored.width, stored.height,
              orientation, shown.pixels.data());
  }
  return shown;
}

// ---- libpng ---------------------------------------------------------------

struct PngFailure {
  std::jmp_buf jump;
  char message[256] = {};
};

void png_on_error(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", message ? message : "PNG error");
  std::longjmp(failure->jump, 1);
}
void png_on_warning(png_structp, png_const_charp) {}

struct PngSource {
  const unsigned char* data;
  size_t size;
  size_t offset;
};

void png_read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (source->size - source->offset < length) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, source->data + source->offset, length);
  source->offset += length;
}

kivo::Result<RgbImage> decode_png(std::string_view bytes) {
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) {
    return kivo::make_error("Format error decoding Png: Invalid PNG signature.");
  }
  // Everything that changes after setjmp lives on the heap, so a longjmp
  // from libpng never meets a stale local.
  struct State {
    PngFailure failure;
    PngSource source;
    RgbImage image;
    std::vector<png_bytep> rows;
    std::vector<png_byte> row;
  };
  auto state = std::make_unique<State>();
  state->source = {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state->failure, png_on_error, png_on_warning);
  if (!png) return kivo::make_error("cannot create a PNG reader");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return kivo::make_error("cannot create a PNG reader");
  }
  if (setjmp(state->failure.jump)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return kivo::make_error(std::string("Format error decoding Png: ") + state->failure.message);
  }
  png_set_read_fn(png, &state->source, png_read_from_memory);
  // Refuse absurd sizes before any allocation.
  png_set_user_limits(png, 1u << 16, 1u << 16);
  // Text is passed over, never inflated: nothing here reads it, and a file
  // of a few MiB can hold text chunks that inflate to gigabytes.
  static constexpr png_byte kTextChunks[] = "tEXt\0zTXt\0iTXt";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kTextChunks, 3);
#ifdef PNG_IGNORE_ADLER32
  // Browsers show a picture whose deflate checksum alone is wrong.
  png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
  png_read_info(png, info);
  // As browsers read a PNG: a damaged header or palette checksum refuses it
  // (libpng's default, up to here), an ancillary chunk's drops that chunk
  // (libpng's default), and the image data's and end's are not looked at.
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_NO_CHANGE);
  // An eXIf chunk counts only before the pixel data, as browsers read it.
  int orientation = 1;
  {
    png_uint_32 exif_length = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(png, info, &exif_length, &exif) != 0 && exif) {
      orientation = exif_orientation(std::string_view(reinterpret_cast<const char*>(exif), exif_length));
    }
  }

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (uint64_t{width} * height > kivo::image::kMaxPicturePixels) png_error(png, "image has more pixels than can be decoded");
  const int color_type = png_get_color_type(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (bit_depth == 16) png_set_scale_16(png);
  // Alpha is dropped, not blended; a palette's tRNS chunk becomes alpha
  // through the palette expansion and is dropped the same way.
  if ((color_type & PNG_COLOR_MASK_ALPHA) ||
      (color_type == PNG_COLOR_TYPE_PALETTE && png_get_valid(png, info, PNG_INFO_tRNS))) {
    png_set_strip_alpha(png);
  }
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * 3) {
    png_error(png, "unexpected row layout after conversion to RGB");
  }
  state->image.pixels.resize(static_cast<size_t>(width) * height * 3);
  if (orientation != 1 && passes == 1) {
    // Each row goes where it shows as it is read: no second copy of the pixels.
    const bool swapped = orientation_swaps_sides(orientation);
    state->image.width = swapped ? height : width;
    state->image.height = swapped ? width : height;
    state->row.resize(static_cast<size_t>(width) * 3);
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, state->row.data(), nullptr);
      place_row(state->row.data(), y, width, height, orientation, state->image.pixels.data());
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return std::move(state->image);
  }
  state->image.width = width;
  state->image.height = height;
  state->rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) {
    state->rows[y] = state->image.pixels.data() + static_cast<size_t>(y) * width * 3;
  }
  png_read_image(png, state->rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  // An interlaced picture is whole only after its last pass.
  if (orientation != 1) return turned(state->image, orientation);
  return std::move(state->image);
}

void png_write_to_string(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
void png_flush_nothing(png_structp) {}

kivo::Result<std::string> encode_png(const RgbImage& image) {
  struct State {
    PngFailure failure;
    std::string out;
    std::vector<png_bytep> rows;
  };
  auto state = std::make_unique<State>();
  state->rows.resize(image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    state->rows[y] = const_cast<png_bytep>(image.pixels.data() + static_cast<size_t>(y) * image.width * 3);
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state->failure, png_on_error, png_on_warning);
  if (!png) return kivo::make_error("cannot create a PNG writer");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return kivo::make_error("cannot create a PNG writer");
  }
  if (setjmp(state->failure.jump)) {
    png_destroy_write_struct(&png, &info);
    return kivo::make_error(std::string("Format error encoding Png: ") + state->failure.message);
  }
  png_set_write_fn(png, &state->out, png_write_to_string, png_flush_nothing);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, state->rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(state->out);
}

// ---- libvips --------------------------------------------------------------

void start_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("kivo") != 0) return;
    // The operation cache keys loads by file name: a rewritten file would
    // come back with its old pixels.
    vips_cache_set_max(0);
  });
}

std::string vips_error_text() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "image library error" : text;
}

struct VipsRef {
  VipsImage* image = nullptr;
  VipsRef() = default;
  explicit VipsRef(VipsImage* i) : image(i) {}
  VipsRef(const VipsRef&) = delete;
  VipsRef& operator=(const VipsRef&) = delete;
  ~VipsRef() {
    if (image) g_object_unref(image);
  }
  VipsImage** out() { return &image; }
};

kivo::Result<RgbImage> vips_to_rgb(VipsImage* loaded) {
  VipsRef srgb;
  VipsImage* current = loaded;
  if (vips_colourspace(current, srgb.out(), VIPS_INTERPRETATION_sRGB, nullptr) == 0) {
    current = srgb.image;
  } else {
    vips_error_clear();
  }
  VipsRef three;
  if (current->Bands >= 3) {
    if (vips_extract_band(current, three.out(), 0, "n", 3, nullptr) != 0) return kivo::make_error(vips_error_text());
  } else {
    VipsRef first;
    if (vips_extract_band(current, first.out(), 0, nullptr) != 0) return kivo::make_error(vips_error_text());
    VipsImage* copies[3] = {first.image, first.image, first.image};
    if (vips_bandjoin(copies, three.out(), 3, nullptr) != 0) return kivo::make_error(vips_error_text());
  }
  VipsRef bytes;
  if (vips_cast_uchar(three.image, bytes.out(), nullptr) != 0) return kivo::make_error(vips_error_text());
  size_t size = 0;
  void* memory = vips_image_write_to_memory(bytes.image, &size);
  if (!memory) return kivo::make_error(vips_error_text());
  RgbImage image;
  image.width = static_cast<uint32_t>(bytes.image->Xsize);
  image.height = static_cast<uint32_t>(bytes.image->Ysize);
  image.pixels.assign(static_cast<uint8_t*>(memory), static_cast<uint8_t*>(memory) + size);
  g_free(memory);
  if (image.pixels.size() != static_cast<size_t>(image.width) * image.height * 3) {
    return kivo::make_error("unexpected pixel layout from the image library");
  }
  return image;
}

kivo::Result<RgbImage> decode_with_vips(std::string_view bytes) {
  start_vips();
  VipsRef loaded(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "fail_on", VIPS_FAIL_ON_ERROR, nullptr));
  if (!loaded.image) return kivo::make_error(vips_error_text());
  // The loader has read the header only; the pixels are decoded below.
  if (static_cast<uint64_t>(loaded.image->Xsize) * static_cast<uint64_t>(loaded.image->Ysize) > kivo::image::kMaxPicturePixels) {
    return kivo::make_error("image of " + std::to_string(loaded.image->Xsize) + "x" +
                            std::to_string(loaded.image->Ysize) + " pixels is larger than can be decoded");
  }
  // Turned as browsers show it (random access: the whole picture is decoded).
  const char* loader = nullptr;
  const void* exif = nullptr;
  size_t exif_length = 0;
  if (vips_image_get_typeof(loaded.image, VIPS_META_LOADER) != 0) {
    vips_image_get_string(loaded.image, VIPS_META_LOADER, &loader);
  }
  if (vips_image_get_typeof(loaded.image, VIPS_META_EXIF_NAME) != 0 &&
      vips_image_get_blob(loaded.image, VIPS_META_EXIF_NAME, &exif, &exif_length) != 0) {
    exif = nullptr;
  }
  const std::string_view block =
      exif ? std::string_view(static_cast<const char*>(exif), exif_length) : std::string_view();
  const int orientation = shown_orientation(loader ? loader : "", block);
  if (orientation == 1) return vips_to_rgb(loaded.image);
  VipsRef tagged, upright;
  if (vips_copy(loaded.image, tagged.out(), nullptr) != 0) return kivo::make_error(vips_error_text());
  vips_image_set_int(tagged.image, VIPS_META_ORIENTATION, orientation);
  if (vips_autorot(tagged.image, upright.out(), nullptr) != 0) return kivo::make_error(vips_error_text());
  return vips_to_rgb(upright.image);
}

kivo::Result<std::string> encode_with_vips(const RgbImage& image, std::string_view extension) {
  start_vips();
  VipsRef wrapped(vips_image_new_from_memory(image.pixels.data(), image.pixels.size(), static_cast<int>(image.width),
                                             static_cast<int>(image.height), 3, VIPS_FORMAT_UCHAR));
  if (!wrapped.image) return kivo::make_error(vips_error_text());
  wrapped.image->Type = VIPS_INTERPRETATION_sRGB;
  void* buffer = nullptr;
  size_t length = 0;
  const std::string suffix = "." + std::string(extension);
  if (vips_image_write_to_buffer(wrapped.image, suffix.c_str(), &buffer, &length, nullptr) != 0) {
    return kivo::make_error(vips_error_text());
  }
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

}  // namespace

std::string image_extension(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

kivo::Result<RgbImage> decode_image_bytes(std::string_view bytes, std::string_view extension) {
  if (!listed(extension, kReadable)) return unknown_format(extension);
  // The decoder is the one the bytes name, as browsers choose it, whatever
  // the extension says (a JPEG downloaded as .png): libpng for a PNG, whose
  // text the library's loader would inflate, the library's sniffing else.
  if (bytes.starts_with(kPngSignature)) return decode_png(bytes);
  if (bytes.starts_with("\xff\xd8")) {
    kivo::image::FileWindow file(bytes);
    if (auto ok = kivo::image::check_jpeg_scans(file); !ok) return kivo::make_error(ok.error());
  }
  return decode_with_vips(bytes);
}

kivo::Result<std::string> encode_image_bytes(const RgbImage& image, std::string_view extension) {
  if (!listed(extension, kWritable)) return unknown_format(extension);
  if (image.width == 0 || image.height == 0) return kivo::make_error("cannot encode an image without pixels");
  if (image.pixels.size() != static_cast<size_t>(image.width) * image.height * 3) {
    return kivo::make_error("pixel buffer does not match the image size");
  }
  if (extension == "png") return encode_png(image);
  return encode_with_vips(image, extension);
}

namespace {

std::mutex decoder_mu;
PictureFileDecoder& installed_decoder() {
  static PictureFileDecoder decoder;
  return decoder;
}

}  // namespace

void set_picture_file_decoder(PictureFileDecoder decoder) {
  std::lock_guard lock(decoder_mu);
  installed_decoder() = std::move(decoder);
}

PictureFileDecoder picture_file_decoder() {
  std::lock_guard lock(decoder_mu);
  return installed_decoder();
}

kivo::Result<RgbImage> decode_image_file(const std::string& path) {
  if (const auto decoder = picture_file_decoder()) return decoder(path);
  const std::string extension = image_extension(path);
  if (!listed(extension, kReadable)) return unknown_format(extension);
  auto bytes = read_file(path);
  if (!bytes.ok()) return kivo::make_error(bytes.error());
  return decode_image_bytes(*bytes, extension);
}

kivo::Status encode_image_file(const RgbImage& image, const std::string& path) {
  auto bytes = encode_image_bytes(image, image_extension(path));
  if (!bytes.ok()) return kivo::make_error(bytes.error());
  return write_file_atomic(path, *bytes);
}

}  // namespace kivo_core::files
