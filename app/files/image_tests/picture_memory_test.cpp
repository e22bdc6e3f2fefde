// Pictures whose loader reads the whole file into memory (WebP, GIF, formats
// not sniffed, HEIF/AVIF), OpenEXR files whose header claims more than they
// hold, and pictures whose loader keeps its own copy of the pixels (BMP):
// they are read in picture workers, so KIVO's own memory stays where it was,
// whether the picture decoded or not, however many come at once. Built with
// the program's allocator (jemalloc, decay off), which keeps freed pages
// unless handed back.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/tests/command_test_support.h"
#include "app/pictures/vips_image.h"
#include "image_fixtures.h"
#include "picture_bytes.h"
#include "platform/testing/resident_memory.h"

namespace kivo_lib::files {
namespace {

namespace fs = std::filesystem;
using kivo::testing::kResidentSizeTells;
using kivo::testing::resident_bytes;
using kivo::testing::resident_bytes_at_start;
using testing::call;

constexpr uint64_t kMiB = 1 << 20;
// The picture's first bytes, then a hole: nothing on disk, all of it read
// (several hundred MiB take seconds to read, so the cases that only need a
// large file take less).
constexpr uint64_t kSparseSize = 700 * kMiB;
constexpr uint64_t kLargeSize = 300 * kMiB;

// A real picture of noise (so it is larger than its first 4 KiB), encoded
// by the library's saver for `extension`.
std::string picture(const std::string& extension) {
  VipsImage* noise = nullptr;
  VipsImage* bytes = nullptr;
  EXPECT_EQ(vips_gaussnoise(&noise, 300, 200, "sigma", 60.0, "mean", 128.0, nullptr), 0);
  EXPECT_EQ(vips_cast_uchar(noise, &bytes, nullptr), 0);
  void* data = nullptr;
  size_t length = 0;
  int failed = -1;
  if (extension == "webp") failed = vips_webpsave_buffer(bytes, &data, &length, nullptr);
  if (extension == "gif") failed = vips_gifsave_buffer(bytes, &data, &length, nullptr);
  g_object_unref(bytes);
  g_object_unref(noise);
  EXPECT_EQ(failed, 0) << extension;
  std::string encoded(static_cast<const char*>(data), length);
  g_free(data);
  return encoded;
}

class WholeFilePictures : public ::testing::Test {
 protected:
  void SetUp() override { vips::start(); }

  // `bytes` as far as `keep`, then a hole to `size`.
  std::string sparse(const std::string& name, const std::string& bytes, size_t keep, uint64_t size) {
    const fs::path path = fs::path(home_.path()) / name;
    std::ofstream(path, std::ios::binary) << bytes.substr(0, keep);
    fs::resize_file(path, size);
    return path.string();
  }

  commands::testing::TempHome home_;
  commands::AppState state_ = home_.state();
};

// Resident memory above `before` comes down below `bound` within 20 s; the
// highest seen after the command is given too.
bool comes_back(uint64_t before, uint64_t bound) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (resident_bytes() >= before + bound) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A 700 MB WebP that is a real picture's first 4 KiB and then a hole (it
// fails to decode), a GIF whole and then a hole (it decodes: what follows
// its end is never looked at), each through a tool and the size reader.
TEST_F(WholeFilePictures, GiveTheirMemoryBackDecodedOrNot) {
  if (!kResidentSizeTells) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  const std::string webp = picture("webp"), gif = picture("gif");
  ASSERT_GT(webp.size(), 4096u);
  const struct {
    std::string name;
    std::string path;
    bool decodes;
  } cases[] = {
      {"cut webp", sparse("cut.webp", webp, 4096, kSparseSize), false},
      {"whole gif", sparse("whole.gif", gif, gif.size(), kLargeSize), true},
  };
  for (const auto& c : cases) {
    for (const char* command : {"invert_image", "get_image_metadata"}) {
      SCOPED_TRACE(c.name + " " + command);
      const std::string key = std::string(command) == "get_image_metadata" ? "input" : "path";
      const uint64_t before = resident_bytes_at_start();
      const testing::Answer answer = call(command, {{key, c.path}}, state_);
      EXPECT_EQ(answer.ok, c.decodes) << answer.text;
      EXPECT_TRUE(comes_back(before, 64 * kMiB))
          << "resident before " << (before >> 20) << " MiB, after " << (resident_bytes() >> 20) << " MiB";
    }
  }
}

// Three such pictures at once: none of them is held in KIVO's process.
TEST_F(WholeFilePictures, ReadAtOnceNoneIsHeldByKivo) {
  if (!kResidentSizeTells) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  const std::string webp = picture("webp");
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) paths.push_back(sparse("cut" + std::to_string(i) + ".webp", webp, 4096, kLargeSize));
  const uint64_t before = resident_bytes_at_start();
  std::atomic<uint64_t> highest{0};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      const uint64_t now = resident_bytes();
      uint64_t seen = highest.load();
      while (now > seen && !highest.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::thread> commands;
  std::vector<testing::Answer> answers(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    commands.emplace_back([&, i] { answers[i] = call("invert_image", {{"path", paths[i]}}, state_); });
  }
  for (auto& t : commands) t.join();
  done = true;
  sampler.join();
  for (const auto& answer : answers) EXPECT_FALSE(answer.ok) << answer.text;
  EXPECT_LT(highest.load(), before + kLargeSize + 200 * kMiB)
      << "resident before " << (before >> 20) << " MiB, highest " << (highest.load() >> 20) << " MiB";
  EXPECT_TRUE(comes_back(before, 64 * kMiB))
      << "resident before " << (before >> 20) << " MiB, after " << (resident_bytes() >> 20) << " MiB";
}

// OpenEXR allocates what a header attribute claims before reading it. One
// that claims more than the file holds is refused before OpenEXR runs,
// wherever it lies: behind a real attribute that ends past the first 64 KiB
// (a file of 95,951 bytes), or in the second part of a file of several
// parts; and nothing of it stays with the process. So is a real one that
// ends past the 64 MiB a header may hold. A real header of several MiB (as
// a large preview makes) decodes, and its memory goes back too; OpenEXR
// reads it a byte at a time, so it is no larger.
TEST_F(WholeFilePictures, AnOpenExrHeaderIsCheckedWholeAndItsMemoryGoesBack) {
  if (!kResidentSizeTells) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  const std::string beyond = testing::exr_claim_past_64k();
  // A real attribute of 8 MiB: within the bound, and read whole.
  const std::string real =
      testing::small_exr(testing::exr_attribute("comments", "string", std::string(8u << 20, 'r')));
  const std::string past_bound =
      testing::small_exr(testing::exr_attribute("comments", "string", std::string(64u << 20, 'r')));
  const struct {
    std::string name;
    std::string bytes;
    std::string refusal;  // empty: it decodes
  } cases[] = {
      {"beyond 64 KiB", beyond, "the OpenEXR file is damaged: its attribute evil claims 1073741824 bytes"},
      {"second part", testing::exr_claim_in_second_part(),
       "the OpenEXR file is damaged: its attribute evil claims 2147483647 bytes"},
      {"real 8 MiB attribute", real, ""},
      {"real attribute past 64 MiB", past_bound,
       "the OpenEXR file is damaged: its attribute comments claims 67108864 bytes, past the most a header may hold "
       "(67108864)"},
  };
  EXPECT_EQ(beyond.size(), 95'951u);
  for (const auto& c : cases) {
    const fs::path path = fs::path(home_.path()) / "header.exr";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    for (const char* command : {"get_image_metadata", "invert_image"}) {
      SCOPED_TRACE(c.name + " " + command);
      const std::string key = std::string(command) == "get_image_metadata" ? "input" : "path";
      const uint64_t before = resident_bytes_at_start();
      const testing::Answer answer = call(command, {{key, path.string()}}, state_);
      if (c.refusal.empty()) {
        EXPECT_TRUE(answer.ok) << answer.text;
      } else {
        EXPECT_FALSE(answer.ok);
        EXPECT_NE(answer.text.find(c.refusal), std::string::npos) << answer.text;
      }
      EXPECT_TRUE(comes_back(before, 32 * kMiB))
          << "resident before " << (before >> 20) << " MiB, after " << (resident_bytes() >> 20) << " MiB";
    }
  }
}

// A BMP that decodes: ImageMagick's loader keeps its own copy of the pixels
// (8 bytes a pixel) until the picture is closed; it goes back once the
// command answers, not at the next one.
TEST_F(WholeFilePictures, ADecodedBmpGivesItsMemoryBack) {
  if (!kResidentSizeTells) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
  constexpr uint32_t kWidth = 5000, kHeight = 4000;
  const fs::path path = fs::path(home_.path()) / "large.bmp";
  std::ofstream(path, std::ios::binary) << testing::bmp_of(kWidth, kHeight, std::string(kWidth * kHeight * 3, 'b'));
  for (const char* command : {"get_image_metadata", "invert_image"}) {
    SCOPED_TRACE(command);
    const std::string key = std::string(command) == "get_image_metadata" ? "input" : "path";
    const uint64_t before = resident_bytes_at_start();
    const testing::Answer answer = call(command, {{key, path.string()}}, state_);
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_TRUE(comes_back(before, 64 * kMiB))
        << "resident before " << (before >> 20) << " MiB, after " << (resident_bytes() >> 20) << " MiB";
  }
}

}  // namespace
}  // namespace kivo_lib::files
