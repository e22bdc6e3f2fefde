#include "app/pictures/tests/hostile_pictures.h"

#include <vips/vips.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace kivo_lib::pictures::testing {
namespace {

constexpr uint64_t kSmallFileBytes = uint64_t{32} << 20;
constexpr int kSmallSide = 2048;

// Owns the images a writer makes.
class Images {
 public:
  Images() {
    static const bool started = VIPS_INIT("hostile-pictures") == 0;
    if (!started) throw std::runtime_error("the image library does not start");
  }
  Images(const Images&) = delete;
  Images& operator=(const Images&) = delete;
  ~Images() {
    for (VipsImage* image : held_) g_object_unref(image);
  }
  // Runs `operation` (which makes an image at the pointer it is given) and
  // keeps what it made; throws when it failed.
  template <class Operation>
  VipsImage* make(Operation operation) {
    VipsImage* image = nullptr;
    if (operation(&image) != 0 || !image) fail("an image operation failed");
    held_.push_back(image);
    return image;
  }
  [[noreturn]] static void fail(const std::string& what) {
    std::string text = what + ": " + vips_error_buffer();
    vips_error_clear();
    throw std::runtime_error(text);
  }

 private:
  std::vector<VipsImage*> held_;
};

// `bands` bands of noise, 8-bit or 16-bit, every band its own.
VipsImage* noise(Images& images, int width, int height, int bands, bool sixteen_bits) {
  const double mean = sixteen_bits ? 32768.0 : 128.0;
  const double sigma = sixteen_bits ? 16000.0 : 60.0;
  std::vector<VipsImage*> planes;
  for (int band = 0; band < bands; ++band) {
    VipsImage* plane = images.make([&](VipsImage** out) {
      return vips_gaussnoise(out, width, height, "mean", mean, "sigma", sigma, nullptr);
    });
    planes.push_back(images.make([&](VipsImage** out) {
      return sixteen_bits ? vips_cast_ushort(plane, out, nullptr) : vips_cast_uchar(plane, out, nullptr);
    }));
  }
  VipsImage* joined =
      images.make([&](VipsImage** out) { return vips_bandjoin(planes.data(), out, bands, nullptr); });
  const VipsInterpretation kind = bands >= 3 ? (sixteen_bits ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB)
                                             : (sixteen_bits ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W);
  return images.make([&](VipsImage** out) { return vips_copy(joined, out, "interpretation", kind, nullptr); });
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

void put16(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

void put32(std::string& out, uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xffff);
}

std::string png_chunk(std::string_view type, std::string_view data) {
  std::string chunk;
  put32(chunk, static_cast<uint32_t>(data.size()));
  chunk.append(type).append(data);
  const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(chunk.data() + 4),
                          static_cast<uInt>(chunk.size() - 4));
  put32(chunk, static_cast<uint32_t>(crc));
  return chunk;
}

std::string deflated(uint64_t count, char letter) {
  z_stream stream{};
  if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("zlib does not start");
  const std::string piece(1 << 20, letter);
  std::string out;
  std::vector<unsigned char> buffer(1 << 16);
  for (uint64_t left = count;;) {
    const size_t now = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
    left -= now;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream.avail_in = static_cast<uInt>(now);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int status = Z_OK;
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      status = deflate(&stream, flush);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
    if (flush == Z_FINISH) {
      deflateEnd(&stream);
      if (status != Z_STREAM_END) throw std::runtime_error("zlib did not finish");
      return out;
    }
  }
}

// The offset of the first byte after a PNG's IHDR chunk.
size_t after_png_header(const std::string& png) {
  constexpr size_t kHeaderEnd = 8 + 8 + 13 + 4;
  if (png.size() < kHeaderEnd || png.compare(12, 4, "IHDR") != 0) throw std::runtime_error("not a PNG");
  return kHeaderEnd;
}

// Where the last scan's data ends: the JPEG's EOI at its end.
size_t jpeg_end(const std::string& jpeg) {
  if (jpeg.size() < 4 || jpeg.compare(jpeg.size() - 2, 2, "\xff\xd9") != 0) throw std::runtime_error("no EOI");
  return jpeg.size() - 2;
}

// The SOS segments of a JPEG its writer made (markers only where they are
// markers: after each segment, and in scan data where 0xFF is not stuffed).
uint64_t scans_in(const std::string& jpeg) {
  uint64_t scans = 0;
  for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (static_cast<unsigned char>(jpeg[i]) != 0xff) continue;
    const auto code = static_cast<unsigned char>(jpeg[i + 1]);
    if (code == 0xda) ++scans;
    if (code != 0x00 && code != 0xff && !(code >= 0xd0 && code <= 0xd9) && i + 3 < jpeg.size()) {
      // Segments are skipped whole: their payload holds no marker.
      i += 1 + (static_cast<size_t>(static_cast<unsigned char>(jpeg[i + 2])) << 8 |
                static_cast<unsigned char>(jpeg[i + 3]));
      continue;
    }
  }
  return scans;
}

void save(VipsImage* image, const std::string& path, const char* saver, Images&, auto... options) {
  if (vips_call(saver, image, path.c_str(), options..., nullptr) != 0) Images::fail(std::string(saver) + " " + path);
}

}  // namespace

void write_many_scan_jpeg(const std::string& path, int width, int height, uint64_t scans) {
  Images images;
  VipsImage* grey = noise(images, width, height, 1, false);
  save(grey, path, "jpegsave", images, "Q", 90, "interlace", TRUE);
  std::string jpeg = read_file(path);
  const uint64_t own = scans_in(jpeg);
  if (scans < own) throw std::runtime_error("a progressive JPEG has " + std::to_string(own) + " scans of its own");
  // An AC table holding one code, "0", for a run of end-of-block codes of
  // 2^14 blocks and 14 more bits: with those bits all ones, 32,767 blocks.
  std::string table;
  table.push_back(0x10);  // class AC, table 0
  table.push_back(1);     // one code of one bit
  table.append(15, '\0');
  table.push_back(static_cast<char>(0xe0));
  std::string extra = "\xff\xc4";
  put16(extra, static_cast<uint32_t>(2 + table.size()));
  extra += table;
  // The scan: component 1 with AC table 0, the band 1..63, no approximation.
  std::string scan = "\xff\xda";
  put16(scan, 8);
  scan += std::string("\x01\x01\x00\x01\x3f\x00", 6);
  const uint64_t blocks = uint64_t((width + 7) / 8) * uint64_t((height + 7) / 8);
  std::string bits;
  for (uint64_t runs = blocks / 32767 + 1; runs > 0; --runs) bits += "0" + std::string(14, '1');
  bits.append((8 - bits.size() % 8) % 8, '1');
  for (size_t i = 0; i < bits.size(); i += 8) {
    const auto byte = static_cast<unsigned char>(std::stoul(bits.substr(i, 8), nullptr, 2));
    scan.push_back(static_cast<char>(byte));
    if (byte == 0xff) scan.push_back('\0');
  }
  std::string out = jpeg.substr(0, jpeg_end(jpeg)) + extra;
  out.reserve(out.size() + (scans - own) * scan.size() + 2);
  for (uint64_t i = own; i < scans; ++i) out += scan;
  out += "\xff\xd9";
  write_file(path, out);
}

void write_png_with_text_chunks(const std::string& path, int width, int height, uint64_t chunks,
                                uint64_t inflated_bytes_each) {
  Images images;
  save(noise(images, width, height, 1, false), path, "pngsave", images);
  const std::string png = read_file(path);
  const size_t at = after_png_header(png);
  const std::string chunk = png_chunk("zTXt", std::string("Comment\0\0", 9) + deflated(inflated_bytes_each, 'a'));
  std::string out = png.substr(0, at);
  out.reserve(png.size() + chunks * chunk.size());
  for (uint64_t i = 0; i < chunks; ++i) out += chunk;
  out += png.substr(at);
  write_file(path, out);
}

std::string_view largest_small_name(LargestSmall kind) {
  switch (kind) {
    case LargestSmall::Png: return "png";
    case LargestSmall::Png16: return "png16";
    case LargestSmall::Png16Interlaced: return "png16-interlaced";
    case LargestSmall::JpegProgressive: return "jpeg-progressive";
    case LargestSmall::JpegBaseline: return "jpeg-baseline";
    case LargestSmall::WebpLossless: return "webp-lossless";
    case LargestSmall::WebpLossy: return "webp-lossy";
    case LargestSmall::Gif: return "gif";
    case LargestSmall::GifFrames: return "gif-frames";
  }
  return "";
}

std::string_view largest_small_extension(LargestSmall kind) {
  switch (kind) {
    case LargestSmall::Png:
    case LargestSmall::Png16:
    case LargestSmall::Png16Interlaced: return "png";
    case LargestSmall::JpegProgressive:
    case LargestSmall::JpegBaseline: return "jpg";
    case LargestSmall::WebpLossless:
    case LargestSmall::WebpLossy: return "webp";
    case LargestSmall::Gif:
    case LargestSmall::GifFrames: return "gif";
  }
  return "";
}

void write_largest_small_picture(const std::string& path, LargestSmall kind) {
  Images images;
  switch (kind) {
    case LargestSmall::Png:
      save(noise(images, kSmallSide, kSmallSide, 3, false), path, "pngsave", images, "compression", 9);
      break;
    case LargestSmall::Png16:
    case LargestSmall::Png16Interlaced: {
      // Noise barely compresses: each row takes its bytes and a filter byte.
      const uint64_t row = 1 + uint64_t{kSmallSide} * 8;
      int rows = static_cast<int>(std::min<uint64_t>(kSmallSide, (kSmallFileBytes - (64u << 10)) / row));
      const gboolean interlace = kind == LargestSmall::Png16Interlaced;
      for (;; rows -= 8) {
        save(noise(images, kSmallSide, rows, 4, true), path, "pngsave", images, "interlace", interlace,
             "compression", 1);
        if (std::filesystem::file_size(path) <= kSmallFileBytes) break;
      }
      break;
    }
    case LargestSmall::JpegProgressive:
    case LargestSmall::JpegBaseline:
      save(noise(images, kSmallSide, kSmallSide, 3, false), path, "jpegsave", images, "Q", 100, "subsample_mode",
           VIPS_FOREIGN_SUBSAMPLE_OFF, "interlace", static_cast<gboolean>(kind == LargestSmall::JpegProgressive));
      break;
    case LargestSmall::WebpLossless:
      save(noise(images, kSmallSide, kSmallSide, 4, false), path, "webpsave", images, "lossless", TRUE);
      break;
    case LargestSmall::WebpLossy:
      save(noise(images, kSmallSide, kSmallSide, 3, false), path, "webpsave", images, "Q", 100);
      break;
    case LargestSmall::Gif:
      save(noise(images, kSmallSide, kSmallSide, 3, false), path, "gifsave", images);
      break;
    case LargestSmall::GifFrames: {
      // Frames of noise stacked as pages, as many as fit in the file.
      const std::string one = path + ".frame.gif";
      save(noise(images, kSmallSide, kSmallSide, 3, false), one, "gifsave", images);
      const uint64_t frame_bytes = std::filesystem::file_size(one);
      std::filesystem::remove(one);
      int frames = static_cast<int>(std::max<uint64_t>(1, kSmallFileBytes / (frame_bytes + (64u << 10))));
      for (;; --frames) {
        std::vector<VipsImage*> pages(static_cast<size_t>(frames));
        for (VipsImage*& page : pages) page = noise(images, kSmallSide, kSmallSide, 3, false);
        VipsImage* stacked = images.make(
            [&](VipsImage** out) { return vips_arrayjoin(pages.data(), out, frames, "across", 1, nullptr); });
        vips_image_set_int(stacked, "page-height", kSmallSide);
        save(stacked, path, "gifsave", images);
        if (std::filesystem::file_size(path) <= kSmallFileBytes || frames == 1) break;
      }
      break;
    }
  }
}

}  // namespace kivo_lib::pictures::testing
