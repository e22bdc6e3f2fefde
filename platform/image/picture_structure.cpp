#include "platform/image/picture_structure.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <zlib.h>

namespace kivo::image {
namespace {

constexpr unsigned char kMarker = 0xFF;
constexpr unsigned char kSos = 0xDA;
constexpr unsigned char kEoi = 0xD9;
constexpr unsigned char kSoi = 0xD8;
constexpr unsigned char kTem = 0x01;
constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
// PNG's chunk lengths stop at 2^31 - 1.
constexpr uint64_t kMaxPngChunkLength = 0x7fffffff;

unsigned char byte_at(std::string_view bytes, size_t i) { return static_cast<unsigned char>(bytes[i]); }

uint32_t be32(std::string_view bytes) {
  return static_cast<uint32_t>(byte_at(bytes, 0)) << 24 | static_cast<uint32_t>(byte_at(bytes, 1)) << 16 |
         static_cast<uint32_t>(byte_at(bytes, 2)) << 8 | byte_at(bytes, 3);
}

// A marker code and the offset just past it.
struct Marker {
  unsigned char code = 0;
  uint64_t after = 0;
};

// The next marker at or after `offset`, as libjpeg finds it: bytes other
// than 0xFF are passed over (entropy-coded data, or garbage it warns of),
// 0xFF fill bytes before a code are skipped, and 0xFF 0x00 is data. None
// where the file ends first.
kivo::Result<std::optional<Marker>> next_marker(FileWindow& file, uint64_t offset) {
  while (true) {
    auto bytes = file.from(offset);
    if (!bytes) return kivo::make_error(bytes.error());
    if (bytes->empty()) return std::optional<Marker>();
    const void* found = std::memchr(bytes->data(), kMarker, bytes->size());
    if (!found) {
      offset += bytes->size();
      continue;
    }
    offset += static_cast<uint64_t>(static_cast<const char*>(found) - bytes->data()) + 1;
    // The code after the fill bytes.
    unsigned char code = kMarker;
    while (code == kMarker) {
      auto next = file.from(offset);
      if (!next) return kivo::make_error(next.error());
      if (next->empty()) return std::optional<Marker>();
      size_t i = 0;
      while (i < next->size() && byte_at(*next, i) == kMarker) ++i;
      offset += i;
      if (i < next->size()) {
        code = byte_at(*next, i);
        ++offset;
      }
    }
    if (code != 0x00) return std::optional<Marker>(Marker{code, offset});
  }
}

uint64_t saturated_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// SOF0 to SOF15 but DHT (C4), JPG (C8) and DAC (CC).
bool is_frame_header(unsigned char code) {
  return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

// A frame's components and how many 8x8 blocks each has.
struct Frame {
  struct Component {
    unsigned char id = 0;
    uint64_t blocks = 0;
  };
  uint64_t width = 0;
  uint64_t height = 0;
  std::vector<Component> components;
};

// A frame header's body; what it cannot hold (the decoder refuses the file)
// has no blocks.
Frame read_frame(std::string_view body) {
  Frame frame;
  if (body.size() < 6) return frame;
  frame.height = uint64_t{byte_at(body, 1)} << 8 | byte_at(body, 2);
  frame.width = uint64_t{byte_at(body, 3)} << 8 | byte_at(body, 4);
  const size_t count = std::min<size_t>(byte_at(body, 5), (body.size() - 6) / 3);
  unsigned max_h = 1, max_v = 1;
  for (size_t i = 0; i < count; ++i) {
    const unsigned char sampling = byte_at(body, 6 + 3 * i + 1);
    max_h = std::max(max_h, static_cast<unsigned>(sampling >> 4u));
    max_v = std::max(max_v, static_cast<unsigned>(sampling & 15u));
  }
  for (size_t i = 0; i < count; ++i) {
    const unsigned char id = byte_at(body, 6 + 3 * i);
    const unsigned char sampling = byte_at(body, 6 + 3 * i + 1);
    const unsigned h = sampling >> 4u, v = sampling & 15u;
    // libjpeg's sampling factors are 1 to 4.
    uint64_t blocks = 0;
    if (h >= 1 && h <= 4 && v >= 1 && v <= 4) {
      const uint64_t width = (frame.width * h + max_h - 1) / max_h;
      const uint64_t height = (frame.height * v + max_v - 1) / max_v;
      blocks = ((width + 7) / 8) * ((height + 7) / 8);
    }
    frame.components.push_back({id, blocks});
  }
  return frame;
}

// The blocks a scan whose header body is `body` passes over.
uint64_t scan_blocks(const Frame& frame, std::string_view body) {
  if (body.empty()) return 0;
  // libjpeg refuses a scan of more than four components.
  const size_t count = std::min<size_t>({byte_at(body, 0), 4, (body.size() - 1) / 2});
  uint64_t blocks = 0;
  for (size_t i = 0; i < count; ++i) {
    const unsigned char id = byte_at(body, 1 + 2 * i);
    for (const auto& component : frame.components) {
      if (component.id != id) continue;
      blocks = saturated_add(blocks, component.blocks);
      break;
    }
  }
  return blocks;
}

}  // namespace

kivo::Result<JpegScans> weigh_jpeg_scans(FileWindow& file, uint64_t limit) {
  JpegScans out;
  auto start = file.at(0, 2);
  if (!start) return kivo::make_error(start.error());
  if (*start != std::string_view("\xff\xd8", 2)) return out;
  std::optional<Frame> frame;
  uint64_t offset = 2;
  while (true) {
    auto marker = next_marker(file, offset);
    if (!marker) return kivo::make_error(marker.error());
    if (!*marker) return out;
    const unsigned char code = (*marker)->code;
    offset = (*marker)->after;
    if (code == kEoi || code == kSoi) return out;
    // Restart markers and TEM stand alone; every other marker heads a segment.
    if ((code >= 0xD0 && code <= 0xD7) || code == kTem) continue;
    auto length_bytes = file.at(offset, 2);
    if (!length_bytes) return kivo::make_error(length_bytes.error());
    if (length_bytes->size() < 2) return out;
    const uint64_t length = uint64_t{byte_at(*length_bytes, 0)} << 8 | byte_at(*length_bytes, 1);
    if (length < 2) return out;
    if (is_frame_header(code) && !frame) {
      // libjpeg refuses a second frame header: the first is the picture.
      auto body = file.at(offset + 2, length - 2);
      if (!body) return kivo::make_error(body.error());
      frame = read_frame(*body);
      out.width = frame->width;
      out.height = frame->height;
      for (const auto& component : frame->components) out.blocks = saturated_add(out.blocks, component.blocks);
    }
    if (code == kSos) {
      if (++out.scans > limit) return out;
      auto body = file.at(offset + 2, length - 2);
      if (!body) return kivo::make_error(body.error());
      if (frame) out.block_passes = saturated_add(out.block_passes, scan_blocks(*frame, *body));
    }
    offset += length;
  }
}

std::optional<std::string> jpeg_scans_refusal(const JpegScans& scans) {
  if (scans.scans > kMaxJpegScans) {
    return "the JPEG file has more than " + std::to_string(kMaxJpegScans) + " scans, more than any picture needs";
  }
  const uint64_t allowed = std::max(kFreeJpegBlockPasses, scans.blocks > UINT64_MAX / kMaxJpegPasses
                                                              ? UINT64_MAX
                                                              : scans.blocks * kMaxJpegPasses);
  if (scans.block_passes <= allowed) return std::nullopt;
  return "the JPEG file's " + std::to_string(scans.scans) + " scans pass over its " + std::to_string(scans.width) +
         "x" + std::to_string(scans.height) + " picture " + std::to_string(scans.block_passes / scans.blocks) +
         " times, more than any picture needs";
}

kivo::Status check_jpeg_scans(FileWindow& file) {
  const auto scans = weigh_jpeg_scans(file);
  if (!scans) return kivo::make_error(scans.error());
  if (auto refusal = jpeg_scans_refusal(*scans)) return kivo::make_error(std::move(*refusal));
  return kivo::Status::success();
}

bool is_png_text_chunk(std::string_view type) { return type == "tEXt" || type == "zTXt" || type == "iTXt"; }

PngForDecoder::PngForDecoder(FileWindow& file) : file_(file) { restart(); }

void PngForDecoder::restart() {
  view_at_ = 0;
  file_at_ = 0;
  as_it_is_ = false;
  checksum_next_ = false;
  given_ = false;
  auto signature = file_.at(0, kPngSignature.size());
  if (!signature || *signature != kPngSignature) {
    // Not a PNG (or unreadable: the decoder's own read answers): as it is.
    as_it_is_ = true;
    length_ = file_.size();
    return;
  }
  length_ = kPngSignature.size();
}

kivo::Status PngForDecoder::give_checksum(uint64_t chunk_at, uint64_t data_length) {
  // The type and the data, read again: the decoder has just read them.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  const uint64_t end = chunk_at + 8 + data_length;
  for (uint64_t at = chunk_at + 4; at < end;) {
    auto bytes = file_.from(at);
    if (!bytes) return kivo::make_error(bytes.error());
    // The chunk fits the file (checked at its head): an empty read is a file cut since.
    if (bytes->empty()) break;
    const auto take = static_cast<uInt>(std::min<uint64_t>({bytes->size(), end - at, uint64_t{1} << 30}));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes->data()), take);
    at += take;
  }
  auto stored = file_.at(end, 4);
  if (!stored) return kivo::make_error(stored.error());
  const uint32_t right = static_cast<uint32_t>(crc);
  const char bytes[4] = {static_cast<char>(right >> 24), static_cast<char>(right >> 16),
                         static_cast<char>(right >> 8), static_cast<char>(right)};
  given_ = stored->size() == 4 && std::memcmp(stored->data(), bytes, 4) != 0;
  std::memcpy(checksum_, bytes, 4);
  return kivo::Status::success();
}

kivo::Status PngForDecoder::next_piece(bool checksums) {
  const uint64_t size = file_.size();
  const uint64_t view_at = view_at_ + length_;
  uint64_t file_at = file_at_ + length_;
  given_ = false;
  if (checksum_next_) {
    // The image data chunk whose head and data were the last piece.
    checksum_next_ = false;
    view_at_ = view_at;
    file_at_ = file_at;
    length_ = 4;
    return checksums ? give_checksum(checksum_chunk_at_, file_at - checksum_chunk_at_ - 8) : kivo::Status::success();
  }
  while (true) {
    view_at_ = view_at;
    file_at_ = file_at;
    if (file_at >= size) {
      length_ = 0;
      return kivo::Status::success();
    }
    length_ = size - file_at;
    if (as_it_is_) return kivo::Status::success();
    auto head = file_.at(file_at, 8);
    if (!head) return kivo::make_error(head.error());
    const uint64_t data_length = head->size() == 8 ? be32(*head) : kMaxPngChunkLength + 1;
    if (data_length > kMaxPngChunkLength || data_length + 12 > size - file_at) {
      as_it_is_ = true;
      return kivo::Status::success();
    }
    const std::string_view type = head->substr(4, 4);
    if (is_png_text_chunk(type)) {
      file_at += data_length + 12;
      continue;
    }
    length_ = data_length + 12;
    if (type == "IDAT") {
      length_ = data_length + 8;
      checksum_next_ = true;
      checksum_chunk_at_ = file_at;
    }
    if (type == "IEND") as_it_is_ = true;
    return kivo::Status::success();
  }
}

kivo::Result<PngForDecoder::Piece> PngForDecoder::piece_at(uint64_t offset) {
  if (offset < view_at_) restart();
  while (length_ > 0 && offset - view_at_ >= length_) {
    if (auto ok = next_piece(true); !ok) return kivo::make_error(ok.error());
  }
  if (length_ == 0) return Piece{file_at_, 0, {}};
  const uint64_t into = offset - view_at_;
  if (given_) return Piece{file_at_ + into, length_ - into, std::string_view(checksum_ + into, length_ - into)};
  return Piece{file_at_ + into, length_ - into, {}};
}

kivo::Result<uint64_t> PngForDecoder::size() {
  while (length_ > 0) {
    // Its length only: no checksum is read.
    if (auto ok = next_piece(false); !ok) return kivo::make_error(ok.error());
  }
  return view_at_;
}

}  // namespace kivo::image
