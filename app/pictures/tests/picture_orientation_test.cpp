// A picture is read as browsers show it: a JPEG or PNG whose EXIF
// orientation turns it has its size, a tool's output and a render's source
// turned the same way, checked by where coloured blocks land; formats
// browsers do not turn (WebP) and EXIF they ignore (a PNG's eXIf after the
// pixels, values past 8) are read as stored. Error texts of the workers name
// the picture as it was given, never the descriptor the library read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vips/vips.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/files/beneath_path.h"
#include "app/pictures/picture_file.h"
#include "app/pictures/picture_workers.h"
#include "app/tests/temp_folder.h"
#include "core/tensor/exif_orientation.h"
#include "core/tensor/image_codec.h"
#include "hostile_exr.h"
#include "platform/build_paths.h"

namespace kivo_lib::pictures {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using files::UniqueFd;
using kivo_core::files::RgbImage;

const std::string kWorker = kivo_build::binary_dir() + "/app/kivo-picture-worker";

PictureWorkerOptions worker_options() {
  PictureWorkerOptions options;
  options.program = kWorker;
  options.workers = 2;
  options.memory_bytes = uint64_t{2} << 30;
  options.time_bound = 60s;
  return options;
}

// ---- fixtures ---------------------------------------------------------------

struct Rgb {
  int r, g, b;
};

// The stored picture: 3 x 2 blocks of one colour each, far apart from one
// another (and from their inverses) even after JPEG's losses.
constexpr int kColumns = 3, kRows = 2;
constexpr std::array<Rgb, kColumns * kRows> kBlocks = {{
    {220, 30, 30}, {30, 200, 40}, {30, 40, 220},  // top row, left to right
    {230, 220, 40}, {200, 40, 200}, {40, 210, 210},
}};

Rgb stored_colour(int x, int y, int width, int height) {
  return kBlocks[static_cast<size_t>((y * kRows / height) * kColumns + x * kColumns / width)];
}

std::string be(uint32_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

std::string le(uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// A TIFF block whose first directory holds a resolution unit and the
// orientation, in either byte order.
std::string tiff_block(uint16_t orientation, bool big_endian) {
  const auto u16 = [&](uint32_t v) { return big_endian ? be(v, 2) : le(v, 2); };
  const auto u32 = [&](uint32_t v) { return big_endian ? be(v, 4) : le(v, 4); };
  std::string block = big_endian ? std::string("MM\0*", 4) : std::string("II*\0", 4);
  block += u32(8);
  block += u16(2);
  const auto entry = [&](uint16_t tag, uint16_t value) {
    // A SHORT sits at the start of the value field, in the file's byte order.
    return u16(tag) + u16(3) + u32(1) + u16(value) + u16(0);
  };
  block += entry(0x0112, orientation);
  block += entry(0x0128, 2);
  block += u32(0);
  return block;
}

uint32_t crc32_of(std::string_view bytes) {
  uint32_t crc = 0xffffffffu;
  for (const char c : bytes) {
    crc ^= static_cast<uint8_t>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string png_chunk(const std::string& type, const std::string& data) {
  return be(static_cast<uint32_t>(data.size()), 4) + type + data + be(crc32_of(type + data), 4);
}

enum class Format { Jpeg, Png, InterlacedPng, Webp };
// Where the EXIF block goes: nowhere, where browsers read it, or (PNG only)
// after the pixel data, where they do not.
enum class Exif { None, Read, AfterPixels };

std::string encoded(int width, int height, Format format) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgb c = stored_colour(x, y, width, height);
      uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = static_cast<uint8_t>(c.r), p[1] = static_cast<uint8_t>(c.g), p[2] = static_cast<uint8_t>(c.b);
    }
  }
  VipsImage* image = vips_image_new_from_memory(pixels.data(), pixels.size(), width, height, 3, VIPS_FORMAT_UCHAR);
  EXPECT_NE(image, nullptr);
  if (!image) return "";
  image->Type = VIPS_INTERPRETATION_sRGB;
  void* buffer = nullptr;
  size_t length = 0;
  int failed = 0;
  switch (format) {
    case Format::Jpeg:
      failed = vips_jpegsave_buffer(image, &buffer, &length, "Q", 95, "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF,
                                    "strip", TRUE, nullptr);
      break;
    case Format::Png:
    case Format::InterlacedPng:
      failed = vips_pngsave_buffer(image, &buffer, &length, "interlace", format == Format::InterlacedPng, "strip",
                                   TRUE, nullptr);
      break;
    case Format::Webp:
      failed = vips_webpsave_buffer(image, &buffer, &length, "lossless", TRUE, "strip", TRUE, nullptr);
      break;
  }
  g_object_unref(image);
  EXPECT_EQ(failed, 0) << vips_error_buffer();
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

// A WebP file carries EXIF in an EXIF chunk of the extended (VP8X) form:
// the written file's picture chunk, framed anew with one.
std::string webp_with_exif(const std::string& written, const std::string& exif, int width, int height) {
  std::string image;
  for (size_t at = 12; at + 8 <= written.size();) {
    const std::string type = written.substr(at, 4);
    uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<uint8_t>(written[at + 4 + static_cast<size_t>(i)]);
    const size_t whole = 8 + length + (length % 2);
    if (type == "VP8L" || type == "VP8 ") image = written.substr(at, whole);
    at += whole;
  }
  EXPECT_FALSE(image.empty());
  std::string vp8x = std::string(1, 0x08) + std::string(3, '\0') + le(width - 1, 3) + le(height - 1, 3);
  std::string exif_chunk = "EXIF" + le(static_cast<uint32_t>(exif.size()), 4) + exif;
  if (exif.size() % 2) exif_chunk += '\0';
  const std::string body = "WEBP" + ("VP8X" + le(10, 4) + vp8x) + image + exif_chunk;
  return "RIFF" + le(static_cast<uint32_t>(body.size()), 4) + body;
}

// The picture's file, the EXIF block placed as asked.
std::string picture_file(int width, int height, Format format, Exif where, const std::string& tiff) {
  std::string bytes = encoded(width, height, format);
  if (where == Exif::None) return bytes;
  switch (format) {
    case Format::Jpeg: {
      const std::string segment = std::string("Exif\0\0", 6) + tiff;
      // Just after the start of image, as cameras write it.
      bytes.insert(2, "\xff\xe1" + be(static_cast<uint32_t>(segment.size() + 2), 2) + segment);
      return bytes;
    }
    case Format::Png:
    case Format::InterlacedPng: {
      const size_t after_header = 8 + 25;
      const size_t before_end = bytes.size() - 12;
      bytes.insert(where == Exif::Read ? after_header : before_end, png_chunk("eXIf", tiff));
      return bytes;
    }
    case Format::Webp: return webp_with_exif(bytes, tiff, width, height);
  }
  return bytes;
}

// ---- what the picture shows -------------------------------------------------

// Where EXIF puts the stored picture's first row and first column when it
// shows (the standard's words for each orientation).
enum class Side { Top, Bottom, Left, Right };
struct Turn {
  Side first_row, first_column;
};
constexpr std::array<Turn, 9> kTurns = {{
    {Side::Top, Side::Left},  // unused: orientations count from 1
    {Side::Top, Side::Left},
    {Side::Top, Side::Right},
    {Side::Bottom, Side::Right},
    {Side::Bottom, Side::Left},
    {Side::Left, Side::Top},
    {Side::Right, Side::Top},
    {Side::Right, Side::Bottom},
    {Side::Left, Side::Bottom},
}};

bool sides_swap(int orientation) {
  const Side row = kTurns[static_cast<size_t>(orientation)].first_row;
  return row == Side::Left || row == Side::Right;
}

// The stored pixel that shows at (x, y) of the shown picture.
std::pair<int, int> stored_at(int x, int y, int width, int height, int orientation) {
  const Turn turn = kTurns[static_cast<size_t>(orientation)];
  if (!sides_swap(orientation)) {
    return {turn.first_column == Side::Left ? x : width - 1 - x, turn.first_row == Side::Top ? y : height - 1 - y};
  }
  // The first row runs down a side, the first column along the top or bottom.
  return {turn.first_column == Side::Top ? y : width - 1 - y, turn.first_row == Side::Left ? x : height - 1 - x};
}

// Compares the centre of every block of the shown picture (width x height
// of the stored one) with what EXIF says shows there, `inverted` for a
// tool's output. `pixel` reads the shown picture.
template <typename Pixel>
void expect_shown(const Pixel& pixel, int width, int height, int orientation, bool inverted) {
  const int shown_width = sides_swap(orientation) ? height : width;
  const int shown_height = sides_swap(orientation) ? width : height;
  // A point inside every block whichever way it turned: a grid of 6 x 6
  // points, each at the centre of its cell.
  for (int gy = 0; gy < 6; ++gy) {
    for (int gx = 0; gx < 6; ++gx) {
      const int x = (2 * gx + 1) * shown_width / 12, y = (2 * gy + 1) * shown_height / 12;
      const auto [sx, sy] = stored_at(x, y, width, height, orientation);
      Rgb want = stored_colour(sx, sy, width, height);
      if (inverted) want = {255 - want.r, 255 - want.g, 255 - want.b};
      const Rgb got = pixel(x, y);
      const bool near = std::abs(got.r - want.r) <= 24 && std::abs(got.g - want.g) <= 24 &&
                        std::abs(got.b - want.b) <= 24;
      EXPECT_TRUE(near) << "at " << x << "," << y << ": " << got.r << " " << got.g << " " << got.b << ", not "
                        << want.r << " " << want.g << " " << want.b;
      if (!near) return;
    }
  }
}

void expect_shown(const RgbImage& image, int width, int height, int orientation) {
  const int shown_width = sides_swap(orientation) ? height : width;
  const int shown_height = sides_swap(orientation) ? width : height;
  ASSERT_EQ(image.width, static_cast<uint32_t>(shown_width));
  ASSERT_EQ(image.height, static_cast<uint32_t>(shown_height));
  ASSERT_EQ(image.pixels.size(), static_cast<size_t>(shown_width) * shown_height * 3);
  expect_shown(
      [&](int x, int y) {
        const uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 3];
        return Rgb{p[0], p[1], p[2]};
      },
      width, height, orientation, false);
}

// ---- through the workers --------------------------------------------------

PictureRequest request_for(PictureTask task, const fs::path& picture, uint64_t size) {
  PictureRequest request;
  request.task = task;
  request.name = picture.string();
  request.size = size;
  request.sigma = 2;
  return request;
}

kivo::Result<PictureAnswer> run(PictureTask task, const fs::path& picture, int output = -1) {
  auto file = files::vips::open_picture(picture.string());
  if (!file) return kivo::make_error(file.error());
  return picture_workers().run(request_for(task, picture, file->size), file->fd.get(), output);
}

// Where a tool writes: memory, as KIVO hands it to a worker.
UniqueFd output_memory() { return UniqueFd(::memfd_create("tool-output", MFD_CLOEXEC | MFD_ALLOW_SEALING)); }

// The tool's PNG output, read here.
struct Written {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};
std::optional<Written> read_written(int fd) {
  std::string bytes;
  char chunk[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_RANDOM, nullptr);
  if (!image) return std::nullopt;
  size_t length = 0;
  void* memory = vips_image_write_to_memory(image, &length);
  Written out;
  out.width = image->Xsize, out.height = image->Ysize;
  const bool rgb = image->Bands == 3 && image->BandFmt == VIPS_FORMAT_UCHAR;
  g_object_unref(image);
  if (!memory || !rgb) {
    g_free(memory);
    return std::nullopt;
  }
  out.rgb.assign(static_cast<uint8_t*>(memory), static_cast<uint8_t*>(memory) + length);
  g_free(memory);
  return out;
}

class PictureOrientationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(VIPS_INIT("picture-orientation-test"), 0);
    configure_picture_workers(worker_options());
  }
  kivo_test::TempFolder folder_;
};

struct Case {
  std::string name;
  Format format;
  Exif where;
  uint16_t written;  // the orientation in the file
  int shown;         // the orientation browsers apply
  bool big_endian = true;
  int width = 48, height = 32;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  for (uint16_t o = 1; o <= 8; ++o) {
    all.push_back({"photo-" + std::to_string(o) + ".jpg", Format::Jpeg, Exif::Read, o, o});
    all.push_back({"intel-" + std::to_string(o) + ".jpg", Format::Jpeg, Exif::Read, o, o, false});
    all.push_back({"render-" + std::to_string(o) + ".png", Format::Png, Exif::Read, o, o, o % 2 == 0});
  }
  all.push_back({"plain.jpg", Format::Jpeg, Exif::None, 0, 1});
  all.push_back({"nine.jpg", Format::Jpeg, Exif::Read, 9, 1});
  all.push_back({"zero.jpg", Format::Jpeg, Exif::Read, 0, 1});
  all.push_back({"plain.png", Format::Png, Exif::None, 0, 1});
  all.push_back({"late.png", Format::Png, Exif::AfterPixels, 6, 1});
  all.push_back({"interlaced.png", Format::InterlacedPng, Exif::Read, 6, 6});
  all.push_back({"interlaced-7.png", Format::InterlacedPng, Exif::Read, 7, 7});
  // Browsers leave a WebP's EXIF orientation alone.
  all.push_back({"phone.webp", Format::Webp, Exif::Read, 6, 1});
  // Past the size libpng decodes for a quick size: the library measures it.
  all.push_back({"large-6.png", Format::Png, Exif::Read, 6, 6, true, 2100, 2100});
  all.push_back({"large-5.png", Format::Png, Exif::Read, 5, 5, false, 2400, 1800});
  all.push_back({"large-6.jpg", Format::Jpeg, Exif::Read, 6, 6, true, 1200, 800});
  return all;
}

// Size, Invert and a render's source, each through a worker, and the
// source decoded in this process, agree with the picture as it shows.
TEST_F(PictureOrientationTest, APictureIsReadAsItShows) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const fs::path picture = folder_.path() / c.name;
    std::ofstream(picture, std::ios::binary)
        << picture_file(c.width, c.height, c.format, c.where, tiff_block(c.written, c.big_endian));
    if (c.format == Format::Webp) {
      // The library reads the orientation there: only browsers' rule leaves it.
      VipsImage* read = vips_image_new_from_file(picture.c_str(), nullptr);
      ASSERT_NE(read, nullptr) << vips_error_buffer();
      EXPECT_EQ(vips_image_get_orientation(read), c.written);
      g_object_unref(read);
    }
    const bool swapped = sides_swap(c.shown);
    const uint32_t shown_width = static_cast<uint32_t>(swapped ? c.height : c.width);
    const uint32_t shown_height = static_cast<uint32_t>(swapped ? c.width : c.height);

    const auto size = run(PictureTask::Measure, picture);
    ASSERT_TRUE(size.ok()) << size.error();
    ASSERT_TRUE(size->ok) << size->error;
    EXPECT_EQ(size->width, shown_width);
    EXPECT_EQ(size->height, shown_height);

    const UniqueFd output = output_memory();
    ASSERT_TRUE(output.valid());
    const auto answer = run(PictureTask::Invert, picture, output.get());
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_TRUE(answer->ok) << answer->error;
    const auto written = read_written(output.get());
    ASSERT_TRUE(written.has_value());
    ASSERT_EQ(written->width, static_cast<int>(shown_width));
    ASSERT_EQ(written->height, static_cast<int>(shown_height));
    expect_shown(
        [&](int x, int y) {
          const uint8_t* p = &written->rgb[(static_cast<size_t>(y) * written->width + x) * 3];
          return Rgb{p[0], p[1], p[2]};
        },
        c.width, c.height, c.shown, true);

    const auto there = decode_picture_in_worker(picture.string());
    ASSERT_TRUE(there.ok()) << there.error();
    expect_shown(*there, c.width, c.height, c.shown);

    const auto here = kivo_core::files::decode_image_file(picture.string());
    ASSERT_TRUE(here.ok()) << here.error();
    expect_shown(*here, c.width, c.height, c.shown);
  }
}

// Pixels of no pattern, the same on every run.
std::vector<uint8_t> speckled(int width, int height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  uint32_t state = 12345;
  for (uint8_t& value : pixels) {
    state = state * 1664525u + 1013904223u;
    value = static_cast<uint8_t>(state >> 24);
  }
  return pixels;
}

std::string png_of(const std::vector<uint8_t>& pixels, int width, int height) {
  VipsImage* image = vips_image_new_from_memory(pixels.data(), pixels.size(), width, height, 3, VIPS_FORMAT_UCHAR);
  EXPECT_NE(image, nullptr);
  if (!image) return "";
  image->Type = VIPS_INTERPRETATION_sRGB;
  void* buffer = nullptr;
  size_t length = 0;
  EXPECT_EQ(vips_pngsave_buffer(image, &buffer, &length, "strip", TRUE, nullptr), 0) << vips_error_buffer();
  g_object_unref(image);
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

// What a tool wrote, its pixels as stored.
struct Output {
  int width = 0, height = 0, bands = 0;
  std::vector<uint8_t> pixels;
  bool operator==(const Output&) const = default;
};

Output tool_output(PictureTask task, const fs::path& picture, uint32_t width = 0, uint32_t height = 0) {
  auto file = files::vips::open_picture(picture.string());
  EXPECT_TRUE(file.ok());
  if (!file) return {};
  PictureRequest request = request_for(task, picture, file->size);
  request.width = width, request.height = height, request.filter = "Lanczos3";
  const UniqueFd output = output_memory();
  const auto answer = picture_workers().run(request, file->fd.get(), output.get());
  EXPECT_TRUE(answer.ok() && answer->ok) << (answer.ok() ? answer->error : answer.error());
  std::string bytes(static_cast<size_t>(::lseek(output.get(), 0, SEEK_END)), '\0');
  EXPECT_EQ(::pread(output.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  EXPECT_NE(image, nullptr) << vips_error_buffer();
  if (!image) return {};
  Output out{image->Xsize, image->Ysize, image->Bands, {}};
  size_t length = 0;
  void* memory = vips_image_write_to_memory(image, &length);
  g_object_unref(image);
  if (memory) out.pixels.assign(static_cast<uint8_t*>(memory), static_cast<uint8_t*>(memory) + length);
  g_free(memory);
  return out;
}

// Each tool makes of a turned picture exactly what it makes of the same
// picture stored upright: it works on the picture as it shows.
TEST_F(PictureOrientationTest, EveryToolWorksOnThePictureAsItShows) {
  constexpr int kWidth = 37, kHeight = 23;
  const std::vector<uint8_t> stored = speckled(kWidth, kHeight);
  for (int orientation = 2; orientation <= 8; ++orientation) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    const int shown_width = sides_swap(orientation) ? kHeight : kWidth;
    const int shown_height = sides_swap(orientation) ? kWidth : kHeight;
    std::vector<uint8_t> shown(stored.size());
    for (int y = 0; y < shown_height; ++y) {
      for (int x = 0; x < shown_width; ++x) {
        const auto [sx, sy] = stored_at(x, y, kWidth, kHeight, orientation);
        std::copy_n(&stored[(static_cast<size_t>(sy) * kWidth + sx) * 3], 3,
                    &shown[(static_cast<size_t>(y) * shown_width + x) * 3]);
      }
    }
    const fs::path turned = folder_.path() / ("turned-" + std::to_string(orientation) + ".png");
    const fs::path upright = folder_.path() / ("upright-" + std::to_string(orientation) + ".png");
    std::string turned_file = png_of(stored, kWidth, kHeight);
    turned_file.insert(8 + 25, png_chunk("eXIf", tiff_block(static_cast<uint16_t>(orientation), true)));
    std::ofstream(turned, std::ios::binary) << turned_file;
    std::ofstream(upright, std::ios::binary) << png_of(shown, shown_width, shown_height);
    for (const PictureTask task : {PictureTask::Resize, PictureTask::Edges, PictureTask::Luma, PictureTask::Blur,
                                   PictureTask::Invert, PictureTask::Rotate}) {
      SCOPED_TRACE("task " + std::to_string(static_cast<int>(task)));
      const Output want = tool_output(task, upright, 19, 29);
      ASSERT_FALSE(want.pixels.empty());
      EXPECT_TRUE(tool_output(task, turned, 19, 29) == want);
    }
  }
}

// A picture read as stored gives exactly the pixels it gave without an
// orientation: the EXIF block changes nothing when it says 1.
TEST_F(PictureOrientationTest, OrientationOneGivesThePixelsOfNone) {
  for (const Format format : {Format::Jpeg, Format::Png, Format::InterlacedPng}) {
    const std::string plain = picture_file(40, 24, format, Exif::None, "");
    const std::string tagged = picture_file(40, 24, format, Exif::Read, tiff_block(1, true));
    const std::string extension = format == Format::Jpeg ? "jpg" : "png";
    const auto a = kivo_core::files::decode_image_bytes(plain, extension);
    const auto b = kivo_core::files::decode_image_bytes(tagged, extension);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->width, b->width);
    EXPECT_TRUE(a->pixels == b->pixels);
  }
}

// The EXIF block as browsers read it: the first directory's Orientation,
// one SHORT from 1 to 8, in either byte order, with or without JPEG's
// "Exif" prefix; anything else is no orientation.
TEST(ExifOrientation, ReadsWhatBrowsersRead) {
  using kivo_core::files::exif_orientation;
  for (uint16_t o = 1; o <= 8; ++o) {
    EXPECT_EQ(exif_orientation(tiff_block(o, true)), o);
    EXPECT_EQ(exif_orientation(tiff_block(o, false)), o);
    EXPECT_EQ(exif_orientation(std::string("Exif\0\0", 6) + tiff_block(o, true)), o);
  }
  const std::string six = tiff_block(6, false);
  // A LONG where a SHORT belongs.
  std::string long_value = six;
  long_value[10 + 2] = 4;
  const struct {
    const char* what;
    std::string block;
  } ignored[] = {
      {"empty", ""},
      {"zero", tiff_block(0, true)},
      {"nine", tiff_block(9, true)},
      {"large", tiff_block(0xffff, false)},
      {"cut in the directory", six.substr(0, 16)},
      {"cut in the header", six.substr(0, 5)},
      {"not TIFF", "JFIF and something else entirely"},
      {"a LONG", long_value},
  };
  for (const auto& c : ignored) EXPECT_EQ(exif_orientation(c.block), 1) << c.what;
  // The JPEG and PNG loaders' blocks count; WebP's, TIFF's and HEIF's do not.
  EXPECT_EQ(kivo_core::files::shown_orientation("jpegload_source", six), 6);
  EXPECT_EQ(kivo_core::files::shown_orientation("pngload_buffer", six), 6);
  EXPECT_EQ(kivo_core::files::shown_orientation("webpload_source", six), 1);
  EXPECT_EQ(kivo_core::files::shown_orientation("tiffload_source", six), 1);
  EXPECT_EQ(kivo_core::files::shown_orientation("heifload_buffer", six), 1);
}

// Every error the workers answer names the picture as it was given: an
// OpenEXR file the library opens by a descriptor's name, an empty file and
// one whose content is not its extension's.
TEST_F(PictureOrientationTest, ErrorsNameThePictureNotADescriptor) {
  const fs::path exr = folder_.path() / "no pixels.exr";
  testing::write_exr_that_reads_for_long(exr.string(), 1);
  const fs::path empty = folder_.path() / "empty.jpg";
  std::ofstream(empty).flush();
  const fs::path text = folder_.path() / "notes.png";
  std::ofstream(text) << "not a picture at all, only words";
  const struct {
    fs::path picture;
    PictureTask task;
  } failing[] = {
      {exr, PictureTask::Measure}, {exr, PictureTask::Rotate},   {exr, PictureTask::DecodeRgb},
      {empty, PictureTask::Measure}, {text, PictureTask::Blur}, {text, PictureTask::Measure},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.picture.filename().string() + " task " + std::to_string(static_cast<int>(c.task)));
    const UniqueFd output = output_memory();
    ASSERT_TRUE(output.valid());
    const auto answer = run(c.task, c.picture, c.task == PictureTask::Measure ? -1 : output.get());
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_FALSE(answer->ok);
    EXPECT_NE(answer->error.find(c.picture.string()), std::string::npos) << answer->error;
    EXPECT_EQ(answer->error.find("/proc/self/fd"), std::string::npos) << answer->error;
  }
}

}  // namespace
}  // namespace kivo_lib::pictures
