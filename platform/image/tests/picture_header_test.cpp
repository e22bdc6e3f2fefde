// Picture headers read from bytes and from files: sizes within, at and over
// the limits, zero sides, every truncation, wrong signatures, the JPEG
// segment walk, the three WebP headers and GIF.
#include "platform/image/picture_header.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "platform/image/tests/picture_bytes.h"

namespace kivo::image {
namespace {

using namespace kivo::image::test;
using Kind = PictureHeader::Kind;
using Fit = PictureFit;

struct Case {
  const char* name;
  std::string bytes;
  Kind kind;
  const char* format;
  uint64_t width, height;
  Fit fit;  // of the size read, when there is one
};

std::vector<Case> cases() {
  const std::string app_segment = jpeg_segment(0xe1, std::string(60000, 'e'));
  const std::string soi("\xff\xd8", 2);
  const std::string frame = jpeg_segment(0xc0, std::string("\x08", 1) + be16(32) + be16(48) + std::string("\x03", 1));
  return {
      {"PNG", png(1024, 768), Kind::Size, "PNG", 1024, 768, Fit::Fits},
      {"PNG at the side limit", png(16384, 16384), Kind::Size, "PNG", 16384, 16384, Fit::Fits},
      {"PNG a side too wide", png(16385, 10), Kind::Size, "PNG", 16385, 10, Fit::TooLarge},
      {"PNG 100000 a side", png(100000, 100000), Kind::Size, "PNG", 100000, 100000, Fit::TooLarge},
      {"PNG of 2^32-1 a side", png(0xffffffff, 0xffffffff), Kind::Size, "PNG", 0xffffffff, 0xffffffff, Fit::TooLarge},
      {"PNG with no rows", png(100, 0), Kind::Size, "PNG", 100, 0, Fit::NoPixels},
      {"PNG with no columns", png(0, 16), Kind::Size, "PNG", 0, 16, Fit::NoPixels},
      {"PNG without IHDR first", png(10, 10, "IDAT"), Kind::Unreadable, "PNG", 0, 0, Fit::Fits},
      {"PNG whose IHDR is not 13 bytes", png(10, 10).replace(8, 4, be32(14)), Kind::Unreadable, "PNG", 0, 0, Fit::Fits},
      {"PNG signature only", std::string("\x89PNG\r\n\x1a\n", 8), Kind::NeedMore, "PNG", 0, 0, Fit::Fits},
      {"PNG cut inside its header", png(512, 512).substr(0, 20), Kind::NeedMore, "PNG", 0, 0, Fit::Fits},
      {"JPEG baseline", jpeg(640, 480), Kind::Size, "JPEG", 640, 480, Fit::Fits},
      {"JPEG progressive after a big segment", jpeg(3000, 2000, 0xc2, app_segment), Kind::Size, "JPEG", 3000, 2000,
       Fit::Fits},
      {"JPEG lossless frame", jpeg(16, 16, 0xc3), Kind::Size, "JPEG", 16, 16, Fit::Fits},
      {"JPEG too tall", jpeg(100, 16385), Kind::Size, "JPEG", 100, 16385, Fit::TooLarge},
      {"progressive JPEG too tall", jpeg(100, 20000, 0xc2), Kind::Size, "JPEG", 100, 20000, Fit::TooLarge},
      {"JPEG of 65535 a side", jpeg(65535, 65535), Kind::Size, "JPEG", 65535, 65535, Fit::TooLarge},
      {"JPEG whose height comes later", jpeg(640, 0), Kind::Size, "JPEG", 640, 0, Fit::NoPixels},
      {"JPEG with fill bytes", std::string("\xff\xd8\xff\xff", 4) + jpeg(8, 8).substr(3), Kind::Size, "JPEG", 8, 8,
       Fit::Fits},
      {"JPEG with a restart marker and TEM", soi + "\xff\xd0\xff\x01" + frame, Kind::Size, "JPEG", 48, 32, Fit::Fits},
      {"JPEG, Huffman table before the frame", soi + jpeg_segment(0xc4, "table") + frame, Kind::Size, "JPEG", 48, 32,
       Fit::Fits},
      {"JPEG fill bytes at the walk's bound", soi + std::string(kMaxJpegMarkerBytes, '\xff') + frame.substr(1),
       Kind::Size, "JPEG", 48, 32, Fit::Fits},
      {"JPEG fill bytes past the walk's bound", soi + std::string(kMaxJpegMarkerBytes + 1, '\xff') + frame.substr(1),
       Kind::Unreadable, "JPEG", 0, 0, Fit::Fits},
      {"JPEG scan before the frame", soi + jpeg_segment(0xda, "x"), Kind::Unreadable, "JPEG", 0, 0, Fit::Fits},
      {"JPEG without a frame header", std::string("\xff\xd8\xff\xd9", 4), Kind::Unreadable, "JPEG", 0, 0, Fit::Fits},
      {"JPEG with a second start of image", soi + "\xff\xd8" + frame, Kind::Unreadable, "JPEG", 0, 0, Fit::Fits},
      {"JPEG with a stuffed zero for a marker", soi + "\xff" + std::string(1, '\0') + frame, Kind::Unreadable, "JPEG",
       0, 0, Fit::Fits},
      {"JPEG without a marker after the start", soi + "JFIF", Kind::Unreadable, "JPEG", 0, 0, Fit::Fits},
      {"JPEG segment shorter than its length field", soi + "\xff\xe0" + be16(1) + frame, Kind::Unreadable, "JPEG", 0,
       0, Fit::Fits},
      {"JPEG frame header too short", soi + jpeg_segment(0xc0, "abcd"), Kind::Unreadable, "JPEG", 0, 0, Fit::Fits},
      {"JPEG cut inside a segment", jpeg(8, 8).substr(0, 12), Kind::NeedMore, "JPEG", 0, 0, Fit::Fits},
      {"JPEG whose segment runs past its end", std::string("\xff\xd8\xff\xe1", 4) + be16(60000) + "abc",
       Kind::NeedMore, "JPEG", 0, 0, Fit::Fits},
      {"JPEG start of image only", soi, Kind::NeedMore, "JPEG", 0, 0, Fit::Fits},
      {"WebP extended", vp8x(2048, 1024), Kind::Size, "WebP", 2048, 1024, Fit::Fits},
      {"WebP extended at the pixel limit", vp8x(16384, 16384), Kind::Size, "WebP", 16384, 16384, Fit::Fits},
      {"WebP extended, too many pixels", vp8x(16384, 16385), Kind::Size, "WebP", 16384, 16385, Fit::TooLarge},
      {"WebP extended of 20000 a side", vp8x(20000, 20000), Kind::Size, "WebP", 20000, 20000, Fit::TooLarge},
      {"WebP lossless", vp8l(300, 200), Kind::Size, "WebP", 300, 200, Fit::Fits},
      {"WebP lossless at its largest", vp8l(16384, 16384), Kind::Size, "WebP", 16384, 16384, Fit::Fits},
      {"WebP lossless without its signature byte", vp8l(300, 200).replace(20, 1, "\x2e"), Kind::Unreadable, "WebP", 0,
       0, Fit::Fits},
      {"WebP lossy", vp8(320, 240), Kind::Size, "WebP", 320, 240, Fit::Fits},
      {"WebP lossy with a zero width", vp8(0, 240), Kind::Size, "WebP", 0, 240, Fit::NoPixels},
      {"WebP lossy without its start code", vp8(320, 240).replace(23, 1, "\x9c"), Kind::Unreadable, "WebP", 0, 0,
       Fit::Fits},
      {"WebP unknown chunk", riff("ABCD", std::string(20, '\0')), Kind::Unreadable, "WebP", 0, 0, Fit::Fits},
      {"WebP RIFF header only", std::string("RIFF\x04\0\0\0WEBP", 12), Kind::NeedMore, "WebP", 0, 0, Fit::Fits},
      {"GIF", gif(500, 400), Kind::Size, "GIF", 500, 400, Fit::Fits},
      {"GIF87a", "GIF87a" + le16(7) + le16(9), Kind::Size, "GIF", 7, 9, Fit::Fits},
      {"GIF too wide", gif(65535, 1), Kind::Size, "GIF", 65535, 1, Fit::TooLarge},
      {"GIF of 65535 a side", gif(65535, 65535), Kind::Size, "GIF", 65535, 65535, Fit::TooLarge},
      {"GIF leaving its size to its frames", gif(0, 0), Kind::Size, "GIF", 0, 0, Fit::NoPixels},
      {"GIF cut in its screen size", std::string("GIF89a\x01\0", 8), Kind::NeedMore, "GIF", 0, 0, Fit::Fits},
      {"RIFF that is no WebP", "RIFF" + std::string(4, '\0') + "WAVEfmt ", Kind::NotAPicture, "", 0, 0, Fit::Fits},
      {"GIF of another version", "GIF90a" + le16(1) + le16(1), Kind::NotAPicture, "", 0, 0, Fit::Fits},
      {"PNG signature with a wrong byte", png(8, 8).replace(3, 1, "g"), Kind::NotAPicture, "", 0, 0, Fit::Fits},
      {"text", "IMAGE-BYTES", Kind::NotAPicture, "", 0, 0, Fit::Fits},
      {"plain text", "plain text", Kind::NotAPicture, "", 0, 0, Fit::Fits},
      {"video", std::string("\0\0\0\x20" "ftypisom", 12), Kind::NotAPicture, "", 0, 0, Fit::Fits},
      {"empty", "", Kind::NeedMore, "", 0, 0, Fit::Fits},
      {"one byte of a PNG", "\x89", Kind::NeedMore, "", 0, 0, Fit::Fits},
      {"RIFF without its form type", "RIFF\x04\0\0", Kind::NeedMore, "", 0, 0, Fit::Fits},
  };
}

void expect_header(const PictureHeader& header, const Case& c) {
  EXPECT_EQ(header.kind, c.kind);
  EXPECT_EQ(format_name(header.format), c.format);
  EXPECT_EQ(header.width, c.width);
  EXPECT_EQ(header.height, c.height);
  if (c.kind == Kind::Size) {
    EXPECT_EQ(picture_size_fit(header.width, header.height), c.fit);
  }
}

TEST(PictureHeaderRead, TableOfHeaders) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    expect_header(read_picture_header(c.bytes), c);
  }
}

// Every prefix of a file reads as "more is needed" up to the byte that
// completes the header, and the format shows once its signature is whole;
// nothing read from a prefix contradicts the whole file.
TEST(PictureHeaderRead, CutOneByteAtATime) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const PictureHeader whole = read_picture_header(c.bytes);
    bool settled = false;
    for (size_t n = 0; n <= c.bytes.size(); ++n) {
      SCOPED_TRACE(n);
      const PictureHeader part = read_picture_header(std::string_view(c.bytes).substr(0, n));
      if (settled) {
        EXPECT_EQ(part.kind, whole.kind);
        EXPECT_EQ(part.format, whole.format);
        EXPECT_EQ(part.width, whole.width);
        EXPECT_EQ(part.height, whole.height);
        continue;
      }
      if (part.kind != Kind::NeedMore) {
        settled = true;
        EXPECT_EQ(part.kind, whole.kind);
        EXPECT_EQ(part.format, whole.format);
        EXPECT_EQ(part.width, whole.width);
        EXPECT_EQ(part.height, whole.height);
        continue;
      }
      if (part.format != PictureFormat::Unknown) {
        EXPECT_EQ(part.format, whole.format);
      }
    }
  }
}

class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/picture_header_test_XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// From a file the answers are those from its bytes; the file offset stays
// where the caller left it.
TEST(PictureHeaderRead, FromAFileAsFromItsBytes) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    TempFile file(c.bytes);
    const off_t offset = ::lseek(file.fd(), 0, SEEK_CUR);
    auto from_fd = read_picture_header(file.fd());
    ASSERT_TRUE(from_fd.ok()) << from_fd.error();
    expect_header(*from_fd, c);
    EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), offset);
    auto from_path = read_picture_header_file(file.path());
    ASSERT_TRUE(from_path.ok()) << from_path.error();
    expect_header(*from_path, c);
  }
}

// A JPEG's frame header far into the file is found by skipping the segments
// before it (here holes in a sparse file), with no bound on their bytes.
TEST(PictureHeaderRead, SkipsJpegSegmentsUnread) {
  TempFile file(std::string("\xff\xd8", 2));
  uint64_t at = 2;
  for (int i = 0; i < 2000; ++i) {
    const std::string segment_head = "\xff\xe2" + be16(65535);
    ASSERT_EQ(::pwrite(file.fd(), segment_head.data(), 4, static_cast<off_t>(at)), 4);
    at += 2 + 65535;
  }
  const std::string frame =
      jpeg_segment(0xc2, std::string("\x08", 1) + be16(4000) + be16(6000) + std::string("\x03", 1));
  ASSERT_EQ(::pwrite(file.fd(), frame.data(), frame.size(), static_cast<off_t>(at)),
            static_cast<ssize_t>(frame.size()));
  auto header = read_picture_header(file.fd());
  ASSERT_TRUE(header.ok()) << header.error();
  EXPECT_EQ(header->kind, Kind::Size);
  EXPECT_EQ(header->format, PictureFormat::Jpeg);
  EXPECT_EQ(header->width, 6000u);
  EXPECT_EQ(header->height, 4000u);
}

TEST(PictureHeaderRead, FileErrors) {
  auto missing = read_picture_header_file("/nonexistent/picture.png");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto folder = read_picture_header_file("/tmp");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory");
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  auto piped = read_picture_header(pipe_ends[0]);
  EXPECT_FALSE(piped.ok());
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST(PictureSizeFit, Limits) {
  constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();
  const struct {
    uint64_t width, height, max_side, max_pixels;
    Fit fit;
  } cases[] = {
      {1, 1, kMaxPictureSide, kMaxPicturePixels, Fit::Fits},
      {16384, 16384, kMaxPictureSide, kMaxPicturePixels, Fit::Fits},
      {16384, 16385, kMaxPictureSide, kMaxPicturePixels, Fit::TooLarge},
      {16385, 1, kMaxPictureSide, kMaxPicturePixels, Fit::TooLarge},
      {0, 16, kMaxPictureSide, kMaxPicturePixels, Fit::NoPixels},
      {16, 0, kMaxPictureSide, kMaxPicturePixels, Fit::NoPixels},
      {0, 100000, kMaxPictureSide, kMaxPicturePixels, Fit::NoPixels},
      {0xffffffff, 0xffffffff, kMaxPictureSide, kMaxPicturePixels, Fit::TooLarge},
      {100, 50, 100, 5000, Fit::Fits},
      {100, 51, 100, 5000, Fit::TooLarge},
      {101, 1, 100, 5000, Fit::TooLarge},
      // Sides whose product wraps around 2^64 are still too many pixels.
      {uint64_t{1} << 32, uint64_t{1} << 32, kHuge, kHuge - 1, Fit::TooLarge},
      {uint64_t{1} << 63, 4, kHuge, kHuge, Fit::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(picture_size_fit(c.width, c.height, c.max_side, c.max_pixels), c.fit);
  }
  EXPECT_EQ(kMaxPicturePixels, kMaxPictureSide * kMaxPictureSide);
}

}  // namespace
}  // namespace kivo::image
