// The walkers of a picture's structure, from memory and from a file read a
// window at a time (markers and chunks across the windows' edges): a JPEG's
// scans as libjpeg meets them, a PNG seen without its text chunks and with
// its image data checksums right.
#include "platform/image/picture_structure.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "platform/image/tests/picture_bytes.h"

namespace kivo::image {
namespace {

using namespace kivo::image::test;

// A file holding `bytes`, read through a descriptor.
class FileOf {
 public:
  explicit FileOf(const std::string& bytes) : fd_(::memfd_create("picture", MFD_CLOEXEC)) {
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~FileOf() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

const std::string kSoi("\xff\xd8", 2);
const std::string kEoi("\xff\xd9", 2);

// A scan: its header, then entropy-coded data.
std::string scan(const std::string& data) { return jpeg_segment(0xda, std::string("\x01\x01\x00\x01\x3f\x00", 6)) + data; }

std::string frame() { return jpeg_segment(0xc2, std::string("\x08", 1) + be16(16) + be16(16) + "\x01\x01\x11\x00"); }

TEST(JpegScans, AreCountedAsTheDecoderMeetsThem) {
  // Data with stuffed 0xFF, fill bytes and restart markers, none a segment.
  const std::string data = std::string("\x12\xff\x00\x34\xff\xd0\x56\xff\xff\xff\xd7\x78", 12);
  const std::string many = [&] {
    std::string scans;
    for (int i = 0; i < 20; ++i) scans += scan(data);
    return scans;
  }();
  const struct {
    const char* name;
    std::string bytes;
    uint64_t scans;
  } cases[] = {
      {"not a JPEG", png(16, 16), 0},
      {"no scan", kSoi + frame() + kEoi, 0},
      {"one scan", kSoi + frame() + scan(data) + kEoi, 1},
      {"twenty", kSoi + frame() + many + kEoi, 20},
      {"a scan's marker inside a segment is its payload",
       kSoi + jpeg_segment(0xe1, "\xff\xda" + std::string(100, 'x')) + frame() + scan(data) + kEoi, 1},
      {"a large segment before the frame",
       kSoi + jpeg_segment(0xe2, std::string(65533, '\xff')) + frame() + scan(data) + scan(data) + kEoi, 2},
      {"garbage and fill bytes between segments",
       kSoi + "garbage" + "\xff\xff\xff" + frame() + "\x00\x00" + scan(data) + kEoi, 1},
      {"nothing after the end counts", kSoi + frame() + scan(data) + kEoi + many, 1},
      {"a second start ends it", kSoi + frame() + scan(data) + kSoi + many, 1},
      {"no end: every scan the file holds", kSoi + frame() + many, 20},
      {"a segment length that makes no sense ends the count",
       kSoi + frame() + scan(data) + std::string("\xff\xda\x00\x01", 4) + many, 1},
      {"a file cut inside a length", kSoi + frame() + scan(data) + std::string("\xff\xda\x00", 3), 1},
      {"a scan past a window's edge",
       kSoi + frame() + scan(std::string(FileWindow::kWindowBytes - 7, '\x42')) + scan(data) + scan(data) + kEoi, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileWindow memory(c.bytes);
    const auto counted = weigh_jpeg_scans(memory);
    ASSERT_TRUE(counted.ok()) << counted.error();
    EXPECT_EQ(counted->scans, c.scans);
    const FileOf file(c.bytes);
    for (const size_t window : {FileWindow::kWindowBytes, size_t{1}, size_t{7}}) {
      FileWindow read(file.fd(), c.bytes.size(), window);
      const auto from_file = weigh_jpeg_scans(read);
      ASSERT_TRUE(from_file.ok()) << from_file.error();
      EXPECT_EQ(from_file->scans, c.scans) << "windows of " << window;
    }
  }
}

TEST(JpegScans, CountingStopsPastTheLimit) {
  std::string bytes = kSoi + frame();
  for (int i = 0; i < 1000; ++i) bytes += scan("\x01\x02");
  bytes += kEoi;
  for (const uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{500}, uint64_t{999}, uint64_t{1000}, uint64_t{5000}}) {
    FileWindow file(bytes);
    const auto counted = weigh_jpeg_scans(file, limit);
    ASSERT_TRUE(counted.ok());
    EXPECT_EQ(counted->scans, std::min<uint64_t>(1000, limit + 1)) << limit;
  }
}

const std::vector<uint8_t> kGrey = {0x11};
const std::vector<uint8_t> k420 = {0x22, 0x11, 0x11};
const std::vector<uint8_t> k444 = {0x11, 0x11, 0x11};
const std::vector<uint8_t> kCmyk = {0x11, 0x11, 0x11, 0x11};

// libjpeg's progressions (jpeg_simple_progression: cjpeg -progressive,
// jpegtran -progressive, PIL's progressive=True, libvips' interlace),
// mozjpeg's for its smallest files, and one of jpegli's.
const std::vector<std::string> kLibjpegColour = {"123", "1", "3", "2", "1", "1", "123", "3", "2", "1"};
const std::vector<std::string> kLibjpegGrey = {"1", "1", "1", "1", "1", "1"};
const std::vector<std::string> kLibjpegCmyk = {"1234", "1", "2", "3", "4", "1", "2", "3", "4", "1",
                                               "2",    "3", "4", "1234", "1", "2", "3", "4"};
const std::vector<std::string> kMozjpeg = {"1", "2", "3", "1", "1", "1", "1", "1", "2", "2", "3", "3"};
const std::vector<std::string> kJpegli = {"123", "1", "2", "3", "1", "2", "3", "1", "2", "3", "123", "1", "2", "3"};

std::vector<std::string> repeated(const std::string& components, size_t times) {
  return std::vector<std::string>(times, components);
}

TEST(JpegScans, RealProgressionsPassAtAnySizePlantedOnesAreRefused) {
  const std::string refused_text = "more than any picture needs";
  const struct {
    const char* name;
    std::string bytes;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"libjpeg, colour, a 48 MP photo", laid_out_jpeg(8000, 6000, k420, kLibjpegColour), ""},
      {"libjpeg, colour 4:4:4, the largest picture", laid_out_jpeg(16384, 16384, k444, kLibjpegColour), ""},
      {"libjpeg, colour, the widest picture", laid_out_jpeg(65535, 4096, k420, kLibjpegColour), ""},
      {"libjpeg, grey, the largest picture", laid_out_jpeg(16384, 16384, kGrey, kLibjpegGrey), ""},
      {"libjpeg, CMYK, the largest picture", laid_out_jpeg(16384, 16384, kCmyk, kLibjpegCmyk), ""},
      {"mozjpeg, a 48 MP photo", laid_out_jpeg(8000, 6000, k420, kMozjpeg), ""},
      {"mozjpeg, the largest picture", laid_out_jpeg(16384, 16384, k444, kMozjpeg), ""},
      {"jpegli, the largest picture", laid_out_jpeg(16384, 16384, k444, kJpegli), ""},
      {"the most scans on a small picture", laid_out_jpeg(64, 64, k420, repeated("1", 500)), ""},
      {"many scans on a picture the free passes cover", laid_out_jpeg(2048, 1536, k420, repeated("1", 300)), ""},
      {"one scan too many on a small picture", laid_out_jpeg(64, 64, kGrey, repeated("1", 501)),
       "the JPEG file has more than 500 scans, more than any picture needs"},
      {"500 scans, 8000x6000", laid_out_jpeg(8000, 6000, k420, repeated("1", 500)),
       "the JPEG file's 500 scans pass over its 8000x6000 picture 333 times, more than any picture needs"},
      {"500 scans, 8192x8192", laid_out_jpeg(8192, 8192, k420, repeated("1", 500)),
       "the JPEG file's 500 scans pass over its 8192x8192 picture 333 times, more than any picture needs"},
      {"500 scans, 8192x8192 grey", laid_out_jpeg(8192, 8192, kGrey, repeated("1", 500)),
       "the JPEG file's 500 scans pass over its 8192x8192 picture 500 times, more than any picture needs"},
      {"500 scans, 4480x4480", laid_out_jpeg(4480, 4480, k420, repeated("1", 500)),
       "the JPEG file's 500 scans pass over its 4480x4480 picture 333 times, more than any picture needs"},
      {"all components in every scan", laid_out_jpeg(4480, 4480, k444, repeated("123", 100)),
       "the JPEG file's 100 scans pass over its 4480x4480 picture 100 times, more than any picture needs"},
      {"past the passes of the largest picture's", laid_out_jpeg(16384, 16384, kGrey, repeated("1", 13)),
       "the JPEG file's 13 scans pass over its 16384x16384 picture 13 times, more than any picture needs"},
      {"scans of a component the frame has not weigh nothing", laid_out_jpeg(8192, 8192, kGrey, repeated("7", 400)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileOf file(c.bytes);
    FileWindow read(file.fd(), c.bytes.size());
    const auto ok = check_jpeg_scans(read);
    EXPECT_EQ(ok.ok() ? "" : ok.error(), c.refusal);
  }
}

TEST(JpegScans, BlocksAreWeighedAsTheDecoderPassesOverThem) {
  // 4:2:0, 100x50: luma 13x7 blocks, chroma 50x25 each 7x4.
  const std::string bytes = laid_out_jpeg(100, 50, k420, {"123", "1", "2", "3", "13"});
  FileWindow file(bytes);
  const auto weighed = weigh_jpeg_scans(file);
  ASSERT_TRUE(weighed.ok());
  EXPECT_EQ(weighed->width, 100u);
  EXPECT_EQ(weighed->height, 50u);
  EXPECT_EQ(weighed->scans, 5u);
  EXPECT_EQ(weighed->blocks, 91u + 28 + 28);
  EXPECT_EQ(weighed->block_passes, (91u + 28 + 28) + 91 + 28 + 28 + (91 + 28));
}

std::string checksum_of(const std::string& type, const std::string& data) {
  const std::string typed = type + data;
  return be32(static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(typed.data()),
                                            static_cast<uInt>(typed.size()))));
}

// PNG bytes built chunk by chunk, each with its checksum.
std::string chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<uint32_t>(data.size())) + type + data + checksum_of(type, data);
}

// The same with a checksum that is wrong.
std::string damaged_chunk(const std::string& type, const std::string& data) {
  std::string bytes = chunk(type, data);
  bytes.back() = static_cast<char>(bytes.back() ^ 0x55);
  return bytes;
}

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// The view read through its pieces: in order, or an offset at a time from
// the end backwards (each an earlier offset, so the walk starts again).
std::string read_view(FileWindow& file, const std::string& file_bytes, bool backwards) {
  PngForDecoder view(file);
  const auto size = view.size();
  EXPECT_TRUE(size.ok());
  std::string out;
  if (!backwards) {
    for (uint64_t at = 0;;) {
      const auto piece = view.piece_at(at);
      EXPECT_TRUE(piece.ok());
      if (!piece.ok() || piece->length == 0) break;
      out += piece->given.empty() ? file_bytes.substr(piece->file_offset, piece->length) : std::string(piece->given);
      at += piece->length;
    }
    EXPECT_EQ(out.size(), *size);
    return out;
  }
  out.resize(*size);
  for (uint64_t at = *size; at-- > 0;) {
    const auto piece = view.piece_at(at);
    EXPECT_TRUE(piece.ok() && piece->length > 0);
    if (!piece.ok() || piece->length == 0) break;
    out[at] = piece->given.empty() ? file_bytes[piece->file_offset] : piece->given[0];
  }
  return out;
}

TEST(PngForDecoder, LeavesOutTextChunksAndNothingElse) {
  const std::string header = chunk("IHDR", std::string(13, 'h'));
  const std::string text = chunk("tEXt", "Comment\0a note") + chunk("zTXt", "k\0\0zzz") + chunk("iTXt", "XML\0\0\0\0\0x");
  const std::string pixels = chunk("IDAT", std::string(70000, 'p'));
  const std::string other = chunk("eXIf", "MM\0*exif") + chunk("vpAg", "unknown");
  const std::string end = chunk("IEND", "");
  const struct {
    const char* name;
    std::string file;
    std::string view;
  } cases[] = {
      {"text before and after the pixels", kSignature + header + text + other + pixels + text + pixels + end,
       kSignature + header + other + pixels + pixels + end},
      {"only text between the header and the end", kSignature + header + text + text + end,
       kSignature + header + end},
      {"no text", kSignature + header + other + pixels + end, kSignature + header + other + pixels + end},
      {"after IEND as it is", kSignature + header + pixels + end + text + "trailing",
       kSignature + header + pixels + end + text + "trailing"},
      {"a chunk cut short: from there as it is", kSignature + header + text + text.substr(0, 10),
       kSignature + header + text.substr(0, 10)},
      {"a length PNG does not allow: from there as it is",
       kSignature + header + text + std::string("\x80\x00\x00\x00tEXt", 8) + text,
       kSignature + header + std::string("\x80\x00\x00\x00tEXt", 8) + text},
      {"a file cut inside a chunk's head", kSignature + header + text + "\x00\x00", kSignature + header + "\x00\x00"},
      {"not a PNG", "GIF89a" + text, "GIF89a" + text},
      {"shorter than a signature", kSignature.substr(0, 5), kSignature.substr(0, 5)},
      {"empty", "", ""},
      // Browsers show a picture whose only damage is an image data checksum.
      {"image data checksums wrong", kSignature + header + text + damaged_chunk("IDAT", std::string(70000, 'p')) +
                                         damaged_chunk("IDAT", "") + pixels + end,
       kSignature + header + pixels + chunk("IDAT", "") + pixels + end},
      // They refuse a damaged header or palette, and pass over other chunks that are.
      {"other checksums wrong left as they are",
       kSignature + damaged_chunk("IHDR", std::string(13, 'h')) + damaged_chunk("PLTE", "rgb") +
           damaged_chunk("eXIf", "MM\0*exif") + pixels + damaged_chunk("IEND", ""),
       kSignature + damaged_chunk("IHDR", std::string(13, 'h')) + damaged_chunk("PLTE", "rgb") +
           damaged_chunk("eXIf", "MM\0*exif") + pixels + damaged_chunk("IEND", "")},
      {"image data cut short: as it is", kSignature + header + damaged_chunk("IDAT", "data").substr(0, 15),
       kSignature + header + damaged_chunk("IDAT", "data").substr(0, 15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool backwards : {false, true}) {
      FileWindow memory(c.file);
      EXPECT_EQ(read_view(memory, c.file, backwards), c.view);
      // From a file too, its chunks across the windows' edges.
      const FileOf descriptor(c.file);
      for (const size_t window : {FileWindow::kWindowBytes, size_t{5}}) {
        FileWindow file(descriptor.fd(), c.file.size(), window);
        EXPECT_EQ(read_view(file, c.file, backwards), c.view) << "windows of " << window;
      }
    }
  }
}

}  // namespace
}  // namespace kivo::image
