// What the real worker program makes of planted pictures that declare a
// small picture but would keep a decoder busy: a JPEG whose scans pass over
// its picture more often than any picture's do is refused at once, naming
// the picture; a PNG's text chunks
// are passed over, never inflated, so it answers at once. Real pictures of
// the same kinds still read (a progressive JPEG, a render's PNG with its
// record), a PNG's checksums count as browsers count them, a damaged PNG's
// error says what is wrong with it, and every command reads a picture by its
// content where its name lies (a JPEG named .png, OpenEXR named .tif).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vips/vips.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/pictures/picture_file.h"
#include "app/pictures/picture_workers.h"
#include "app/pictures/tests/hostile_pictures.h"
#include "app/tests/temp_folder.h"
#include "core/entities/queue.h"
#include "core/files/png_metadata.h"
#include "noise_pictures.h"
#include "platform/build_paths.h"
#include "platform/image/picture_structure.h"

namespace kivo_lib::pictures {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kWorker = kivo_build::binary_dir() + "/app/kivo-picture-worker";

// Every bound far beyond what the pictures here take once mended (well
// under a second), and far below what they took before (minutes): a
// planted picture read as before answers "took longer than", never its own
// error or its size.
PictureWorkerOptions options() {
  PictureWorkerOptions options;
  options.program = kWorker;
  options.workers = 2;
  options.memory_bytes = uint64_t{2} << 30;
  options.time_bound = 40s;
  options.size_bound = 40s;
  options.small_bound = 40s;
  return options;
}

const char* task_name(PictureTask task) {
  switch (task) {
    case PictureTask::Measure: return "size";
    case PictureTask::DecodeRgb: return "render source";
    case PictureTask::Invert: return "invert";
    default: return "other";
  }
}

// The worker's answer to `task` on the picture: a size, the pixels' size, or
// an inverted picture's (its output's PNG is checked by KIVO's side).
PictureAnswer ask(PictureWorkers& workers, PictureTask task, const fs::path& picture) {
  auto file = files::vips::open_picture(picture.string());
  if (!file) {
    ADD_FAILURE() << file.error();
    return {};
  }
  files::UniqueFd output;
  if (task != PictureTask::Measure) output = files::UniqueFd(::memfd_create("output", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  PictureRequest request;
  request.task = task;
  request.name = picture.string();
  request.size = file->size;
  request.expected_bytes = files::vips::picture_cost(*file).expected_bytes;
  auto answer = workers.run(request, file->fd.get(), output.valid() ? output.get() : -1);
  if (!answer) {
    PictureAnswer failed;
    failed.error = answer.error();
    return failed;
  }
  return *answer;
}

constexpr PictureTask kTasks[] = {PictureTask::Measure, PictureTask::Invert, PictureTask::DecodeRgb};

class PictureReading : public ::testing::Test {
 protected:
  PictureWorkers workers_{options()};
  kivo_test::TempFolder folder_;
};

TEST_F(PictureReading, PlantedPicturesThatSaySmallAreRefusedOrReadAtOnce) {
  const fs::path scans = folder_.path() / "scans.jpg";
  // 3.8 MB: 200,000 passes over 65,536 blocks, about two minutes here.
  testing::write_many_scan_jpeg(scans.string(), 2048, 2048, 200'000);
  const fs::path limit = folder_.path() / "limit.jpg";
  testing::write_many_scan_jpeg(limit.string(), 64, 64, kivo::image::kMaxJpegScans);
  const fs::path past_limit = folder_.path() / "past limit.jpg";
  testing::write_many_scan_jpeg(past_limit.string(), 64, 64, kivo::image::kMaxJpegScans + 1);
  // 500 scans of a few bytes each over a large picture: seconds a decode.
  const fs::path weighty = folder_.path() / "weighty.jpg";
  testing::write_many_scan_jpeg(weighty.string(), 4480, 4480, kivo::image::kMaxJpegScans);
  // The most scans a 2048x2048 picture may have.
  const fs::path most = folder_.path() / "most.jpg";
  testing::write_many_scan_jpeg(most.string(), 2048, 2048, kivo::image::kFreeJpegBlockPasses / (256 * 256));
  // 14 MB: 1,000 chunks that each inflate to 7,000,000 bytes (under libpng's
  // own limit for a chunk), the way of small PNGs (16 MiB at most).
  const fs::path text = folder_.path() / "text.png";
  testing::write_png_with_text_chunks(text.string(), 64, 64, 1000, 7'000'000);
  // 20 MB: 400 chunks of 50 MiB (the most the library's loader inflates one
  // to), past the small PNGs' way, so the library reads it.
  const fs::path more_text = folder_.path() / "more text.png";
  testing::write_png_with_text_chunks(more_text.string(), 64, 64, 400, uint64_t{50} << 20);
  ASSERT_GT(fs::file_size(more_text), uint64_t{16} << 20);

  const std::string refused = " could not be read: the JPEG file has more than 500 scans, more than any picture needs";
  const struct {
    fs::path picture;
    std::string error;  // none: read, 64x64 (2048x2048 for `most`)
  } cases[] = {
      {scans, scans.string() + refused},
      {limit, ""},
      {past_limit, past_limit.string() + refused},
      {weighty, weighty.string() +
                    " could not be read: the JPEG file's 500 scans pass over its 4480x4480 picture 500 times, more "
                    "than any picture needs"},
      {most, ""},
      {text, ""},
      {more_text, ""},
  };
  for (const auto& c : cases) {
    for (const PictureTask task : kTasks) {
      SCOPED_TRACE(c.picture.filename().string() + ", " + task_name(task));
      const PictureAnswer answer = ask(workers_, task, c.picture);
      if (!c.error.empty()) {
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error, c.error);
        continue;
      }
      ASSERT_TRUE(answer.ok) << answer.error;
      if (task != PictureTask::Invert) {
        const uint32_t side = c.picture == most ? 2048 : 64;
        EXPECT_EQ(answer.width, side);
        EXPECT_EQ(answer.height, side);
      }
    }
  }
}

// Progressive JPEGs as libjpeg lays them out (cjpeg -progressive, PIL's
// progressive=True, libvips' interlace: 10 scans in colour, 6 in grey), of a
// phone's 48 MP (4:2:0) and of the largest size KIVO reads (200 MP, 4:4:4:
// the most blocks): neither is refused for its scans. Their pixels are flat, made
// quickly: the scans are laid out alike whatever the pixels are.
TEST_F(PictureReading, RealProgressiveJpegsOfTheLargestSizesAreNotRefused) {
  const struct {
    const char* name;
    int width, height, bands, quality;  // libvips subsamples colour below quality 90
  } cases[] = {
      {"phone-48mp.jpg", 8000, 6000, 3, 85},
      {"largest-444.jpg", 16384, 12200, 3, 95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path picture = folder_.path() / c.name;
    VipsImage* black = nullptr;
    ASSERT_EQ(vips_black(&black, c.width, c.height, "bands", c.bands, nullptr), 0);
    const int saved = vips_jpegsave(black, picture.c_str(), "Q", c.quality, "interlace", TRUE, nullptr);
    g_object_unref(black);
    ASSERT_EQ(saved, 0) << vips_error_buffer();
    const PictureAnswer answer = ask(workers_, PictureTask::Measure, picture);
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.width, static_cast<uint32_t>(c.width));
    EXPECT_EQ(answer.height, static_cast<uint32_t>(c.height));
    fs::remove(picture);
  }
}

// The real pictures these guards stand in front of: a progressive JPEG of
// the largest small size, and a render's PNG, which carries its record in a
// zTXt chunk that stays readable to KIVO's own reader.
TEST_F(PictureReading, RealProgressiveJpegsAndRendersWithTheirRecordStillRead) {
  const fs::path progressive = folder_.path() / "progressive.jpg";
  testing::write_largest_small_picture(progressive.string(), testing::LargestSmall::JpegProgressive);
  const fs::path render = folder_.path() / "render.png";
  testing::write_noise_picture(render, 96, 80);
  kivo_core::entities::RenderModelV3 record;
  record.pos = "a lighthouse at dusk";
  ASSERT_TRUE(kivo_core::files::png_save_metadata(render.string(), record).ok());
  const auto kept = kivo_core::files::png_load_metadata(render.string());
  ASSERT_TRUE(kept.ok() && kept->has_value()) << (kept.ok() ? "no record" : kept.error());

  const struct {
    fs::path picture;
    uint32_t width, height;
  } cases[] = {{progressive, 2048, 2048}, {render, 96, 80}};
  for (const auto& c : cases) {
    for (const PictureTask task : kTasks) {
      SCOPED_TRACE(c.picture.filename().string() + ", " + task_name(task));
      const PictureAnswer answer = ask(workers_, task, c.picture);
      ASSERT_TRUE(answer.ok) << answer.error;
      if (task == PictureTask::Invert) continue;
      EXPECT_EQ(answer.width, c.width);
      EXPECT_EQ(answer.height, c.height);
    }
  }
  const auto still = kivo_core::files::png_load_metadata(render.string());
  ASSERT_TRUE(still.ok() && still->has_value());
  EXPECT_EQ((*still)->pos, record.pos);
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A PNG's chunks, to damage one and put them together again.
struct PngChunk {
  std::string type;
  std::string data;
  bool checksum_right = true;
};

uint32_t big_endian_at(std::string_view bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         static_cast<unsigned char>(bytes[at + 3]);
}

std::string big_endian(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

std::vector<PngChunk> chunks_of(const std::string& png) {
  std::vector<PngChunk> chunks;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = big_endian_at(png, at);
    chunks.push_back({png.substr(at + 4, 4), png.substr(at + 8, length)});
    at += length + 12;
  }
  return chunks;
}

std::string png_of(const std::vector<PngChunk>& chunks) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (const PngChunk& chunk : chunks) {
    const std::string typed = chunk.type + chunk.data;
    uint32_t crc = static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(typed.data()),
                                                 static_cast<uInt>(typed.size())));
    if (!chunk.checksum_right) crc ^= 0x5555;
    png += big_endian(static_cast<uint32_t>(chunk.data.size())) + typed + big_endian(crc);
  }
  return png;
}

// The chunks with each one of `type` changed by `change`.
std::vector<PngChunk> changed(std::vector<PngChunk> chunks, std::string_view type,
                              const std::function<void(PngChunk&)>& change) {
  for (PngChunk& chunk : chunks) {
    if (chunk.type == type) change(chunk);
  }
  return chunks;
}

// An 8-bit palette PNG of two colours in stripes.
std::string palette_png(uint32_t width, uint32_t height) {
  std::string rows;
  for (uint32_t y = 0; y < height; ++y) rows += std::string(1, '\0') + std::string(width, static_cast<char>(y % 2));
  std::string packed(compressBound(static_cast<uLong>(rows.size())), '\0');
  uLongf length = packed.size();
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &length, reinterpret_cast<const Bytef*>(rows.data()),
                     static_cast<uLong>(rows.size())),
            Z_OK);
  packed.resize(length);
  const std::string header = big_endian(width) + big_endian(height) + std::string("\x08\x03\x00\x00\x00", 5);
  return png_of({{"IHDR", header}, {"PLTE", std::string("\xff\x00\x00\x00\x00\xff", 6)}, {"IDAT", packed}, {"IEND", ""}});
}

// EXIF saying the picture shows turned a quarter (orientation 6).
std::string exif_turned() {
  return std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26);
}

// The answer to a command with the bytes it handed back (a tool's PNG, a
// render source's pixels).
struct Outcome {
  PictureAnswer answer;
  std::string output;
};

struct Command {
  const char* name;
  PictureRequest request;
};

// Every command a worker takes: the size, a render's source and each tool.
std::vector<Command> every_command() {
  std::vector<Command> commands;
  const auto add = [&](const char* name, PictureTask task) {
    PictureRequest request;
    request.task = task;
    commands.push_back({name, request});
    return &commands.back().request;
  };
  add("size", PictureTask::Measure);
  add("render source", PictureTask::DecodeRgb);
  add("noise", PictureTask::Noise);
  auto* resize = add("resize", PictureTask::Resize);
  resize->width = 40;
  resize->height = 30;
  resize->filter = "Triangle";
  add("edges", PictureTask::Edges);
  add("luma", PictureTask::Luma);
  add("blur", PictureTask::Blur)->sigma = 2;
  add("invert", PictureTask::Invert);
  add("rotate", PictureTask::Rotate);
  return commands;
}

Outcome run(PictureWorkers& workers, PictureRequest request, const fs::path& picture) {
  Outcome outcome;
  auto file = files::vips::open_picture(picture.string());
  if (!file) {
    outcome.answer.error = file.error();
    return outcome;
  }
  files::UniqueFd output;
  if (request.task != PictureTask::Measure) {
    output = files::UniqueFd(::memfd_create("output", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  }
  request.name = picture.string();
  request.size = file->size;
  request.expected_bytes = files::vips::picture_cost(*file).expected_bytes;
  auto answer = workers.run(request, file->fd.get(), output.valid() ? output.get() : -1);
  if (!answer) {
    outcome.answer.error = answer.error();
    return outcome;
  }
  outcome.answer = *answer;
  if (output.valid()) {
    char buffer[1 << 16];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(output.get(), buffer, sizeof buffer, at);
      if (n <= 0) break;
      outcome.output.append(buffer, static_cast<size_t>(n));
      at += n;
    }
  }
  return outcome;
}

// The outcome of every command on each of `pictures`, each holding what
// `control` holds: each command succeeds and answers what it answers for
// `control` (the size, the pixels, the tools' pictures; noise is new each
// time, so only its header counts).
void expect_read_as(PictureWorkers& workers, const std::vector<fs::path>& pictures, const fs::path& control) {
  for (const Command& command : every_command()) {
    const Outcome expected = run(workers, command.request, control);
    ASSERT_TRUE(expected.answer.ok) << command.name << ": " << expected.answer.error;
    for (const fs::path& picture : pictures) {
      SCOPED_TRACE(picture.filename().string() + ", " + command.name);
      const Outcome seen = run(workers, command.request, picture);
      ASSERT_TRUE(seen.answer.ok) << seen.answer.error;
      EXPECT_EQ(seen.answer.width, expected.answer.width);
      EXPECT_EQ(seen.answer.height, expected.answer.height);
      if (command.request.task == PictureTask::Noise) {
        EXPECT_EQ(seen.output.substr(0, 24), expected.output.substr(0, 24)) << "the same header";
      } else {
        EXPECT_TRUE(seen.output == expected.output) << "outputs of " << seen.output.size() << " and "
                                                    << expected.output.size() << " bytes differ";
      }
    }
  }
}

// A PNG whose checksums are wrong is read as browsers read it: an image
// data, end or deflate checksum is not looked at, and an ancillary chunk
// whose checksum is wrong is passed over (its orientation does not turn the
// picture); every command then reads it as it reads the intact file. A
// damaged header or palette checksum is refused, as browsers refuse it.
TEST_F(PictureReading, PngChecksumsCountAsBrowsersCountThem) {
  const fs::path intact = folder_.path() / "intact.png";
  testing::write_noise_picture(intact, 300, 200);
  const auto chunks = chunks_of(read_bytes(intact));
  ASSERT_GT(std::count_if(chunks.begin(), chunks.end(), [](const PngChunk& c) { return c.type == "IDAT"; }), 1)
      << "several image data chunks";
  auto with_exif = chunks;
  with_exif.insert(with_exif.begin() + 1, PngChunk{"eXIf", exif_turned(), false});
  // The deflate stream's own checksum (its last four bytes) wrong, its chunk's right.
  auto deflate_damaged = chunks;
  for (auto chunk = deflate_damaged.rbegin(); chunk != deflate_damaged.rend(); ++chunk) {
    if (chunk->type != "IDAT") continue;
    chunk->data.back() = static_cast<char>(chunk->data.back() ^ 0x01);
    break;
  }
  const auto damage = [](PngChunk& chunk) { chunk.checksum_right = false; };
  const struct {
    const char* name;
    std::vector<PngChunk> chunks;
  } read[] = {
      {"image data checksums.png", changed(chunks, "IDAT", damage)},
      {"end checksum.png", changed(chunks, "IEND", damage)},
      {"deflate checksum.png", deflate_damaged},
      {"orientation checksum.png", with_exif},
  };
  std::vector<fs::path> damaged;
  for (const auto& c : read) {
    damaged.push_back(folder_.path() / c.name);
    write_bytes(damaged.back(), png_of(c.chunks));
  }
  expect_read_as(workers_, damaged, intact);
  // Larger than the small PNGs the worker reads with libpng itself: the image library reads it.
  const fs::path large = folder_.path() / "large.png";
  testing::write_noise_picture(large, 2100, 2100);
  const fs::path large_damaged = folder_.path() / "large image data checksums.png";
  write_bytes(large_damaged, png_of(changed(chunks_of(read_bytes(large)), "IDAT", damage)));
  for (const PictureTask task : kTasks) {
    SCOPED_TRACE(std::string("large, ") + task_name(task));
    PictureRequest request;
    request.task = task;
    const Outcome seen = run(workers_, request, large_damaged);
    ASSERT_TRUE(seen.answer.ok) << seen.answer.error;
    EXPECT_TRUE(seen.output == run(workers_, request, large).output);
  }

  const fs::path palette = folder_.path() / "palette.png";
  write_bytes(palette, palette_png(30, 20));
  const auto palette_chunks = chunks_of(read_bytes(palette));
  const struct {
    const char* name;
    std::string bytes;
    const char* says;
  } refused[] = {
      {"header checksum.png", png_of(changed(chunks, "IHDR", damage)), "IHDR: CRC error"},
      {"palette checksum.png", png_of(changed(palette_chunks, "PLTE", damage)), "PLTE: CRC error"},
  };
  for (const auto& c : refused) {
    const fs::path picture = folder_.path() / c.name;
    write_bytes(picture, c.bytes);
    for (const Command& command : every_command()) {
      SCOPED_TRACE(std::string(c.name) + ", " + command.name);
      const Outcome seen = run(workers_, command.request, picture);
      ASSERT_FALSE(seen.answer.ok);
      EXPECT_TRUE(seen.answer.error.starts_with(picture.string())) << seen.answer.error;
      EXPECT_NE(seen.answer.error.find(c.says), std::string::npos) << seen.answer.error;
    }
  }
  // The palette picture itself reads.
  const fs::path palette_again = folder_.path() / "palette again.png";
  write_bytes(palette_again, png_of(palette_chunks));
  expect_read_as(workers_, {palette_again}, palette);
}

// A damaged PNG's error is what the library found wrong with it, naming the
// picture, never what its writer then failed to do.
TEST_F(PictureReading, ADamagedPngSaysWhatIsWrongWithIt) {
  const fs::path whole = folder_.path() / "whole.png";
  testing::write_noise_picture(whole, 300, 200);
  const std::string png = read_bytes(whole);
  // The deflate stream's header broken, its chunk's checksum right: the data itself is damaged.
  bool first = true;
  const std::string damaged = png_of(changed(chunks_of(png), "IDAT", [&](PngChunk& chunk) {
    if (first) chunk.data[0] = static_cast<char>(0x7f);
    first = false;
  }));
  const struct {
    const char* name;
    std::string bytes;
    const char* says;  // part of the library's reason
  } cases[] = {
      {"truncated.png", png.substr(0, png.size() / 2), "not enough data"},
      {"damaged data.png", damaged, "IDAT: "},
  };
  for (const auto& c : cases) {
    const fs::path picture = folder_.path() / c.name;
    write_bytes(picture, c.bytes);
    for (const PictureTask task : {PictureTask::Invert, PictureTask::Measure}) {
      SCOPED_TRACE(std::string(c.name) + ", " + task_name(task));
      const PictureAnswer answer = ask(workers_, task, picture);
      ASSERT_FALSE(answer.ok);
      EXPECT_TRUE(answer.error.starts_with(picture.string())) << answer.error;
      EXPECT_NE(answer.error.find(c.says), std::string::npos) << answer.error;
      EXPECT_EQ(answer.error.find("target"), std::string::npos) << answer.error;
      EXPECT_EQ(answer.error.find("write"), std::string::npos) << answer.error;
    }
  }
}

// Every command reads a picture by what it holds where its name says
// otherwise, as browsers do (a JPEG downloaded as .png, OpenEXR named .tif):
// as it reads the same file named right. What holds no picture of a format
// KIVO reads is refused by the name's format, whatever reader its content
// would find (a PDF named .png reaches no PDF reader).
TEST_F(PictureReading, EachPictureIsReadByWhatItHoldsWhateverItsName) {
  const fs::path exr = folder_.path() / "named right.exr";
  const std::string command = "convert -size 37x23 gradient:red-blue exr:'" + exr.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ASSERT_EQ(read_bytes(exr).substr(0, 4), std::string("\x76\x2f\x31\x01", 4));
  const fs::path jpeg = folder_.path() / "named right.jpg";
  testing::write_noise_picture(jpeg, 64, 48);
  const fs::path png = folder_.path() / "named right.png";
  testing::write_noise_picture(png, 64, 48);
  const fs::path webp = folder_.path() / "named right.webp";
  testing::write_noise_picture(webp, 64, 48);
  const struct {
    fs::path control;
    const char* name;
  } cases[] = {
      {jpeg, "jpeg inside.png"}, {jpeg, "jpeg inside.webp"}, {png, "png inside.jpg"},
      {png, "png inside.tiff"},  {webp, "webp inside.png"},  {exr, "exr inside.tif"},
      {exr, "exr inside.png"},
  };
  for (const fs::path& control : {jpeg, png, webp, exr}) {
    std::vector<fs::path> renamed;
    for (const auto& c : cases) {
      if (c.control != control) continue;
      renamed.push_back(folder_.path() / c.name);
      fs::copy_file(control, renamed.back());
    }
    expect_read_as(workers_, renamed, control);
  }
  const fs::path pdf = folder_.path() / "document.png";
  write_bytes(pdf, "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                   "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                   "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 30 20] >> endobj\n"
                   "trailer << /Root 1 0 R >>\n%%EOF\n");
  for (const Command& command : every_command()) {
    if (command.request.task == PictureTask::DecodeRgb) continue;
    SCOPED_TRACE(std::string("pdf, ") + command.name);
    const Outcome seen = run(workers_, command.request, pdf);
    EXPECT_FALSE(seen.answer.ok);
    EXPECT_EQ(seen.answer.error, pdf.string() + ": the file content is not PNG as its extension .png says");
  }
}

}  // namespace
}  // namespace kivo_lib::pictures
