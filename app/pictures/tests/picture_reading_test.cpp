// What the real worker program makes of planted pictures that declare a
// small picture but would keep a decoder busy: a JPEG whose scans pass over
// its picture more often than any picture's do is refused at once, naming
// the picture; a PNG's text chunks
// are passed over, never inflated, so it answers at once. Real pictures of
// the same kinds still read (a progressive JPEG, a render's PNG with its
// record), a damaged PNG's error says what is wrong with it, and a render's
// source is read by its content where its name lies (OpenEXR named .tif).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vips/vips.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

// A damaged PNG's error is what the library found wrong with it, naming the
// picture, never what its writer then failed to do.
TEST_F(PictureReading, ADamagedPngSaysWhatIsWrongWithIt) {
  const fs::path whole = folder_.path() / "whole.png";
  testing::write_noise_picture(whole, 300, 200);
  const std::string png = read_bytes(whole);
  const size_t pixels = png.find("IDAT");
  ASSERT_NE(pixels, std::string::npos);
  std::string bad_crc = png;
  // The last byte of the first IDAT chunk's CRC.
  const uint32_t length = static_cast<uint32_t>(static_cast<unsigned char>(png[pixels - 4])) << 24 |
                          static_cast<uint32_t>(static_cast<unsigned char>(png[pixels - 3])) << 16 |
                          static_cast<uint32_t>(static_cast<unsigned char>(png[pixels - 2])) << 8 |
                          static_cast<unsigned char>(png[pixels - 1]);
  bad_crc[pixels + 4 + length + 3] ^= 0x55;
  const struct {
    const char* name;
    std::string bytes;
    const char* says;  // part of the library's reason
  } cases[] = {
      {"truncated.png", png.substr(0, png.size() / 2), "not enough data"},
      {"bad crc.png", bad_crc, "IDAT: CRC error"},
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

// A render's source (and its size) is read by what it holds where its name
// says otherwise: OpenEXR named .tif goes to the OpenEXR reader, as .exr does.
TEST_F(PictureReading, AnOpenExrNamedTifIsReadAsOpenExr) {
  const fs::path picture = folder_.path() / "exr inside.tif";
  const std::string command = "convert -size 37x23 gradient:red-blue exr:'" + picture.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ASSERT_EQ(read_bytes(picture).substr(0, 4), std::string("\x76\x2f\x31\x01", 4));
  for (const PictureTask task : {PictureTask::DecodeRgb, PictureTask::Measure}) {
    SCOPED_TRACE(task_name(task));
    const PictureAnswer answer = ask(workers_, task, picture);
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.width, 37u);
    EXPECT_EQ(answer.height, 23u);
  }
}

}  // namespace
}  // namespace kivo_lib::pictures
