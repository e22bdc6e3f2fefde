// The picture size check of ComfyUI downloads: the headers of PNG, JPEG,
// WebP and GIF files, read whole or piece by piece.
#include "core/integrations/comfyui/picture_gate.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/image/tests/picture_bytes.h"

namespace kivo_core::integrations::comfyui {
namespace {

using namespace kivo::image::test;
using kivo::image::PictureHeader;
using kivo::image::read_picture_header;

using Kind = PictureHeader::Kind;

struct Case {
  const char* name;
  std::string bytes;
  Kind kind;
  const char* format;
  uint64_t width, height;
  bool accepted;  // by the gate, fed whole and at the end
};

TEST(PictureHeaderRead, TableOfFiles) {
  const std::string app_segment = jpeg_segment(0xe1, std::string(60000, 'e'));
  const Case cases[] = {
      {"PNG", png(1024, 768), Kind::Size, "PNG", 1024, 768, true},
      {"PNG at the side limit", png(16384, 16384), Kind::Size, "PNG", 16384, 16384, true},
      {"PNG a side too wide", png(16385, 10), Kind::Size, "PNG", 16385, 10, false},
      {"PNG of 2^32-1 a side", png(0xffffffff, 0xffffffff), Kind::Size, "PNG", 0xffffffff, 0xffffffff, false},
      {"PNG with no rows", png(100, 0), Kind::Size, "PNG", 100, 0, false},
      {"PNG without IHDR first", png(10, 10, "IDAT"), Kind::Unreadable, "PNG", 0, 0, false},
      {"PNG signature only", std::string("\x89PNG\r\n\x1a\n", 8), Kind::NeedMore, "PNG", 0, 0, false},
      {"JPEG baseline", jpeg(640, 480), Kind::Size, "JPEG", 640, 480, true},
      {"JPEG progressive after a big segment", jpeg(3000, 2000, 0xc2, app_segment), Kind::Size, "JPEG", 3000, 2000,
       true},
      {"JPEG too tall", jpeg(100, 16385), Kind::Size, "JPEG", 100, 16385, false},
      {"JPEG with fill bytes", std::string("\xff\xd8\xff\xff", 4) + jpeg(8, 8).substr(3), Kind::Size, "JPEG", 8, 8,
       true},
      {"JPEG scan before the frame", std::string("\xff\xd8", 2) + jpeg_segment(0xda, "x"), Kind::Unreadable, "JPEG", 0,
       0, false},
      {"JPEG cut inside a segment", jpeg(8, 8).substr(0, 12), Kind::NeedMore, "JPEG", 0, 0, false},
      {"WebP extended", vp8x(2048, 1024), Kind::Size, "WebP", 2048, 1024, true},
      {"WebP extended, too many pixels", vp8x(16384, 16385), Kind::Size, "WebP", 16384, 16385, false},
      {"WebP lossless", vp8l(300, 200), Kind::Size, "WebP", 300, 200, true},
      {"WebP lossy", vp8(320, 240), Kind::Size, "WebP", 320, 240, true},
      {"WebP unknown chunk", riff("ABCD", std::string(20, '\0')), Kind::Unreadable, "WebP", 0, 0, false},
      {"GIF", gif(500, 400), Kind::Size, "GIF", 500, 400, true},
      {"GIF too wide", gif(65535, 1), Kind::Size, "GIF", 65535, 1, false},
      {"RIFF that is no WebP", "RIFF" + std::string(4, '\0') + "WAVEfmt ", Kind::NotAPicture, "", 0, 0, true},
      {"text", "IMAGE-BYTES", Kind::NotAPicture, "", 0, 0, true},
      {"video", std::string("\0\0\0\x20" "ftypisom", 12), Kind::NotAPicture, "", 0, 0, true},
      {"empty", "", Kind::NeedMore, "", 0, 0, true},
      {"one byte of a PNG", "\x89", Kind::NeedMore, "", 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PictureHeader header = read_picture_header(c.bytes);
    EXPECT_EQ(header.kind, c.kind);
    EXPECT_EQ(kivo::image::format_name(header.format), c.format);
    EXPECT_EQ(header.width, c.width);
    EXPECT_EQ(header.height, c.height);

    // The gate gives the same answer fed whole or byte by byte.
    PictureGate whole;
    const bool whole_ok = whole.take(c.bytes).ok() && whole.finish().ok();
    EXPECT_EQ(whole_ok, c.accepted);
    PictureGate pieces;
    bool pieces_ok = true;
    for (char b : c.bytes) pieces_ok = pieces_ok && pieces.take(std::string_view(&b, 1)).ok();
    pieces_ok = pieces_ok && pieces.finish().ok();
    EXPECT_EQ(pieces_ok, c.accepted);
  }
}

TEST(PictureGate, RefusalsSayWhy) {
  PictureGate wide;
  auto refused = wide.take(png(20000, 20000));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "a PNG of 20000 x 20000 pixels is above the limits of 16384 pixels a side and 268435456 pixels");

  PictureGate cut;
  ASSERT_TRUE(cut.take(std::string("\x89PNG\r\n\x1a\n", 8)).ok());
  EXPECT_EQ(cut.finish().error(), "its PNG header cannot be read");

  // A JPEG whose frame does not show within the header bytes is refused as
  // soon as they are read.
  PictureGate endless;
  ASSERT_TRUE(endless.take(std::string("\xff\xd8", 2)).ok());
  const std::string segment = jpeg_segment(0xe1, std::string(65000, 'e'));
  kivo::Status status;
  size_t fed = 2;
  while (status.ok() && fed < 2 * kMaxHeaderBytes) {
    status = endless.take(segment);
    fed += segment.size();
  }
  EXPECT_EQ(status.error(), "its JPEG header cannot be read");
  EXPECT_LT(fed, kMaxHeaderBytes + segment.size() + 1);

  // Once a size is accepted the rest of the file is not looked at.
  PictureGate fine;
  ASSERT_TRUE(fine.take(png(64, 64)).ok());
  EXPECT_TRUE(fine.take(std::string(1000, '\xff')).ok());
  EXPECT_TRUE(fine.finish().ok());
}

}  // namespace
}  // namespace kivo_core::integrations::comfyui
