// The render record in PNG files: save and load through real files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "core/files/files.h"
#include "core/files/tests/file_fixtures.h"
#include "platform/testing/address_space_cap.h"

namespace kivo_core::files {
namespace {

using namespace testing;

class PngMetadata : public ::testing::Test {
 protected:
  std::string write_png(const PngImage& image, std::string_view name = "out.png") {
    const std::string path = dir_.file(name);
    write_bytes(path, encode_png(image));
    return path;
  }
  std::string write_png_with_ztxt_text(std::string_view text) {
    // Spliced by hand: libpng turns an empty zTXt text into tEXt.
    const std::string png = encode_png(png_samples().front().second);
    const std::string path = dir_.file("out.png");
    write_bytes(path, insert_chunk_before(png, "IDAT", make_chunk("zTXt", ztxt_data("pixelnote", text))));
    return path;
  }
  ScratchDir dir_;
};

TEST_F(PngMetadata, RoundTripsTheRecordInEverySample) {
  const auto record = sample_record();
  for (const auto& [name, image] : png_samples()) {
    const std::string path = write_png(image, name + ".png");
    auto saved = png_save_metadata(path, record);
    ASSERT_TRUE(saved.ok()) << name << ": " << saved.error();
    auto loaded = png_load_metadata(path);
    ASSERT_TRUE(loaded.ok()) << name << ": " << loaded.error();
    ASSERT_TRUE(loaded->has_value()) << name;
    EXPECT_TRUE((*loaded)->same_as(record)) << name << ": " << (*loaded)->to_json_text();
    auto decoded = decode_png(read_bytes(path));
    ASSERT_TRUE(decoded) << name;
    EXPECT_EQ(decoded->pixels, image.pixels) << name;
  }
}

TEST_F(PngMetadata, StoresTheJsonTextAsAByteList) {
  const auto record = sample_record();
  const std::string path = write_png(png_samples().front().second);
  ASSERT_TRUE(png_save_metadata(path, record).ok());
  auto text = png_chunks::first_ztxt_text(read_bytes(path));
  ASSERT_TRUE(text.ok() && text->has_value());
  EXPECT_EQ(**text, png_chunks::to_byte_list(record.to_json_text()));
  EXPECT_EQ(text->value().rfind("[123,34,", 0), 0u);
}

TEST_F(PngMetadata, SavingTwiceKeepsOneChunkWithTheSecondRecord) {
  const std::string path = write_png(png_samples().back().second);  // carries old records
  auto first = sample_record("first");
  auto second = sample_record("second");
  second.seed = 7;
  ASSERT_TRUE(png_save_metadata(path, first).ok());
  ASSERT_TRUE(png_save_metadata(path, second).ok());

  auto decoded = decode_png(read_bytes(path));
  ASSERT_TRUE(decoded);
  int records = 0;
  for (const auto& text : decoded->texts) records += text.key == "pixelnote";
  EXPECT_EQ(records, 1);
  auto loaded = png_load_metadata(path);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_TRUE((*loaded)->same_as(second));
}

TEST_F(PngMetadata, NoRecordWithoutZtxt) {
  const std::string path = write_png(png_samples().front().second);
  auto loaded = png_load_metadata(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(PngMetadata, TextThatIsNoByteListPrintsErrorParsingAndGivesNoRecord) {
  for (std::string text : {"hello", "[]", "[1,2,x]", ""}) {
    const std::string path = write_png_with_ztxt_text(text);
    ::testing::internal::CaptureStdout();
    auto loaded = png_load_metadata(path);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded.ok()) << text << ": " << loaded.error();
    EXPECT_FALSE(loaded->has_value()) << text;
    EXPECT_EQ(out, "\"error parsing\"\n") << text;
  }
}

TEST_F(PngMetadata, ByteListThatIsNoRecordIsAnError) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not_utf8", png_chunks::to_byte_list("{\"pos\":\"\xC3\x28\"}")},
      {"not_json", png_chunks::to_byte_list("not json")},
      {"no_strength", png_chunks::to_byte_list("{\"status\":\"QUEUED\"}")},
      {"wrong_type", png_chunks::to_byte_list("{\"img2imgstrength\":0.5,\"width\":1024.0}")},
  };
  for (const auto& [name, text] : cases) {
    auto loaded = png_load_metadata(write_png_with_ztxt_text(text));
    EXPECT_FALSE(loaded.ok()) << name;
  }
}

TEST_F(PngMetadata, ReadsOlderRecordsTolerantly) {
  const std::string json = "{\"img2imgstrength\":0.5,\"prompt\":\"an old prompt\"}";
  auto loaded = png_load_metadata(write_png_with_ztxt_text(png_chunks::to_byte_list(json)));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->pos, std::optional<std::string>("an old prompt"));
  EXPECT_EQ((*loaded)->pipeline, std::optional<std::string>(""));
  EXPECT_EQ((*loaded)->img2imgstrength, 0.5);
}

TEST_F(PngMetadata, OtherExtensionsAreLeftAlone) {
  const std::string png = encode_png(png_samples().front().second);
  for (std::string name : {"out.PNG", "out.jpg", "out", "out.png.bak"}) {
    const std::string path = dir_.file(name);
    write_bytes(path, png);
    auto saved = png_save_metadata(path, sample_record());
    EXPECT_TRUE(saved.ok()) << name;
    EXPECT_EQ(read_bytes(path), png) << name;
  }
}

TEST_F(PngMetadata, DamagedOrMissingFilesGiveErrorsAndStayUnchanged) {
  const std::string path = dir_.file("broken.png");
  std::string broken = encode_png(png_samples().front().second);
  broken.resize(broken.size() - 20);
  write_bytes(path, broken);
  EXPECT_FALSE(png_save_metadata(path, sample_record()).ok());
  EXPECT_EQ(read_bytes(path), broken);
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"broken.png"});

  auto missing = png_load_metadata(dir_.file("missing.png"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();
  EXPECT_FALSE(png_save_metadata(dir_.file("missing.png"), sample_record()).ok());
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"broken.png"});

  write_bytes(path, "plain text, no image");
  auto not_png = png_load_metadata(path);
  EXPECT_FALSE(not_png.ok());
}

// `head` at the start of a sparse file of `size` bytes, `tail` at its end.
void write_sparse(const std::string& path, const std::string& head, uint64_t size, const std::string& tail = "") {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
            static_cast<ssize_t>(tail.size()));
  ::close(fd);
}

// The reader runs in a child whose address space may grow by 256 MiB only,
// far less than the files it reads.
void expect_within_memory_cap(const std::function<bool()>& read) {
  kivo::testing::expect_within_address_space_cap(256u << 20, read);
}

// Hostile files of a gigabyte and a half: only as much as the metadata
// needs is read, with every chunk length checked against the file's size.
TEST_F(PngMetadata, LargeFilesAreReadOnlyUpToTheImageData) {
  constexpr uint64_t kLarge = uint64_t{3} << 29;  // 1.5 GiB, sparse
  const std::string not_png = dir_.file("not-png.png");
  write_sparse(not_png, "GIF89a", kLarge);
  expect_within_memory_cap([&] {
    auto loaded = png_load_metadata(not_png);
    std::cerr << (loaded ? "loaded" : loaded.error()) << "\n";
    return !loaded && loaded.error() == "not a PNG file: invalid signature";
  });

  // A record before an image data chunk that fills the rest of the file.
  const std::string png = encode_png(png_samples().front().second);
  const auto chunks = list_chunks(png);
  const std::string record_text = png_chunks::to_byte_list(sample_record().to_json_text());
  std::string head = kPngSignature + chunks.front().raw + make_chunk("zTXt", ztxt_data("pixelnote", record_text));
  const std::string iend = make_chunk("IEND", "");
  const uint64_t idat_length = kLarge - head.size() - 12 - iend.size();
  head += std::string{static_cast<char>(idat_length >> 24), static_cast<char>(idat_length >> 16),
                      static_cast<char>(idat_length >> 8), static_cast<char>(idat_length)} +
          "IDAT";
  const std::string huge_image = dir_.file("huge-image.png");
  write_sparse(huge_image, head, kLarge, iend);
  expect_within_memory_cap([&] {
    auto loaded = png_load_metadata(huge_image);
    std::cerr << (loaded ? "loaded" : loaded.error()) << "\n";
    return loaded && loaded->has_value() && (*loaded)->pos == sample_record().pos;
  });

  // A text chunk claiming more than the file holds, and one past the limit.
  struct Case {
    const char* name;
    uint32_t declared;
    uint64_t file_size;
    std::string error;
  };
  const Case cases[] = {
      {"past-end.png", 0x7fff0000u, 1u << 20, "PNG file is truncated"},
      {"over-limit.png", (80u << 20), 100u << 20, "PNG chunk zTXt exceeds 67108864 bytes"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.file(c.name);
    const uint32_t n = c.declared;
    write_sparse(path,
                 kPngSignature + chunks.front().raw +
                     std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                 static_cast<char>(n)} +
                     "zTXt",
                 c.file_size);
    auto loaded = png_load_metadata(path);
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error(), c.error) << c.name;
  }
}

TEST_F(PngMetadata, KeepsThePermissionBits) {
  const std::string path = write_png(png_samples().front().second);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(png_save_metadata(path, sample_record()).ok());
  EXPECT_EQ(file_mode(path), 0640u);
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"out.png"});
}

TEST_F(PngMetadata, PrintsTheSaveLine) {
  const std::string path = write_png(png_samples().front().second);
  const auto record = sample_record();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(png_save_metadata(path, record).ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "save png metadata " + path + " " + record.debug_string() + "\n");
}

}  // namespace
}  // namespace kivo_core::files
