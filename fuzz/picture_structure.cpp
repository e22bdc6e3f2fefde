// The walkers of a picture's structure (platform/image/picture_structure.h)
// over any bytes, from memory and from a file read in windows of a size the
// first byte picks: a JPEG's scans are weighed alike both ways and counted
// to just past any limit; a PNG's view without text is the same both ways, in order
// and at any offset, never longer than the file, made of the file's bytes
// but for the checksums it gives, and holds no text chunk and no image data
// chunk with a wrong checksum where its chunks still make sense.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/image/picture_structure.h"

using kivo::image::FileWindow;
using kivo::image::PngForDecoder;

namespace {

uint32_t be32(std::string_view bytes) {
  return static_cast<uint32_t>(static_cast<unsigned char>(bytes[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[2])) << 8 | static_cast<unsigned char>(bytes[3]);
}

// The view's bytes, read piece by piece from the start.
std::string view_in_order(FileWindow& file, std::string_view bytes) {
  PngForDecoder view(file);
  std::string out;
  for (uint64_t at = 0;;) {
    const auto piece = view.piece_at(at);
    kivo_fuzz::check(piece.ok(), "a view of bytes at hand reads");
    if (piece->length == 0) break;
    kivo_fuzz::check(piece->file_offset + piece->length <= bytes.size(), "a piece lies in the file");
    kivo_fuzz::check(piece->given.empty() || piece->given.size() == piece->length, "a given piece is whole");
    out.append(piece->given.empty() ? bytes.substr(piece->file_offset, piece->length) : piece->given);
    at += piece->length;
  }
  const auto size = view.size();
  kivo_fuzz::check(size.ok() && *size == out.size(), "the view's size is what it reads");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t window = 1 + data[0] % 64;
  const std::string_view bytes = kivo_fuzz::as_text(data + 1, size - 1);
  static const kivo_fuzz::ScratchFile scratch("picture");
  scratch.write(bytes);
  const int fd = ::open(scratch.path().c_str(), O_RDONLY | O_CLOEXEC);
  kivo_fuzz::check(fd >= 0, "the scratch file opens");

  // JPEG scans.
  FileWindow memory(bytes);
  const auto all = kivo::image::weigh_jpeg_scans(memory, UINT64_MAX - 1);
  kivo_fuzz::check(all.ok(), "memory reads");
  FileWindow file(fd, bytes.size(), window);
  const auto from_file = kivo::image::weigh_jpeg_scans(file, UINT64_MAX - 1);
  kivo_fuzz::check(from_file.ok() && from_file->scans == all->scans && from_file->blocks == all->blocks &&
                       from_file->block_passes == all->block_passes,
                   "a file weighs as its bytes do");
  // A scan names at most four components (the same one four times, at most).
  kivo_fuzz::check(all->block_passes / 4 / (all->blocks | 1) <= all->scans, "no scan passes over more than its blocks");
  for (const uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{3}, all->scans / 2, all->scans}) {
    FileWindow again(bytes);
    const auto counted = kivo::image::weigh_jpeg_scans(again, limit);
    kivo_fuzz::check(counted.ok() && counted->scans == (all->scans > limit ? limit + 1 : all->scans) &&
                         counted->block_passes <= all->block_passes,
                     "counting stops past the limit");
  }
  {
    FileWindow again(bytes);
    const auto checked = kivo::image::check_jpeg_scans(again);
    kivo_fuzz::check(checked.ok() == (all->scans <= kivo::image::kMaxJpegScans && !kivo::image::jpeg_scans_refusal(*all)),
                     "the check refuses what its weighing does");
  }

  // PNG without text.
  FileWindow png_memory(bytes);
  const std::string view = view_in_order(png_memory, bytes);
  kivo_fuzz::check(view.size() <= bytes.size(), "the view is no longer than the file");
  FileWindow png_file(fd, bytes.size(), window);
  kivo_fuzz::check(view_in_order(png_file, bytes) == view, "a file's view is its bytes' view");
  {
    // Offsets backwards, each walking again from the start (a few of them).
    FileWindow again(bytes);
    PngForDecoder backwards(again);
    const uint64_t step = 1 + view.size() / 16;
    for (uint64_t at = view.size(); at-- > 0;) {
      if (at % step != 0) continue;
      const auto piece = backwards.piece_at(at);
      kivo_fuzz::check(piece.ok() && piece->length > 0, "any offset reads");
      const char seen_there = piece->given.empty() ? bytes[piece->file_offset] : piece->given[0];
      kivo_fuzz::check(seen_there == view[at], "any offset reads as in order");
    }
  }
  // Where its chunks make sense the view holds no text chunk.
  const std::string_view seen = view;
  if (seen.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) {
    for (size_t at = 8; at + 8 <= seen.size();) {
      const uint64_t length = be32(seen.substr(at, 4));
      if (length > 0x7fffffff || length + 12 > seen.size() - at) break;
      const std::string_view type = seen.substr(at + 4, 4);
      kivo_fuzz::check(!kivo::image::is_png_text_chunk(type), "no text chunk is seen");
      if (type == "IDAT") {
        const auto crc = ::crc32(0L, reinterpret_cast<const Bytef*>(seen.data() + at + 4), static_cast<uInt>(length + 4));
        kivo_fuzz::check(static_cast<uint32_t>(crc) == be32(seen.substr(at + 8 + length, 4)),
                         "an image data chunk's checksum is right");
      }
      if (type == "IEND") break;
      at += length + 12;
    }
  }
  ::close(fd);
  return 0;
}
