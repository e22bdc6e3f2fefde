#include "core/files/png_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/files/atomic_file.h"
#include "core/files/file_names.h"
#include "core/files/utf8_check.h"

namespace kivo_core::files {
namespace png_chunks {
namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFFu;
// The compressed text of a record is far below its decompressed bound.
constexpr uint64_t kMaxKeptChunk = kMaxTextBytes;

uint32_t read_be32(std::string_view bytes, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void append_be32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

uint32_t chunk_crc(std::string_view type_and_data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // crc32 takes a uInt length; feed large chunks piecewise.
  while (!type_and_data.empty()) {
    uInt n = static_cast<uInt>(std::min<size_t>(type_and_data.size(), 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(type_and_data.data()), n);
    type_and_data.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

// Where chunks are read from: bytes in memory, or an open file read piece by
// piece so that only the chunks before the image data are ever read.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Exactly `length` bytes at `offset` (offset + length <= size()).
  virtual kivo::Status read(uint64_t offset, size_t length, char* out) const = 0;
};

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  kivo::Status read(uint64_t offset, size_t length, char* out) const override {
    bytes_.copy(out, length, static_cast<size_t>(offset));
    return kivo::Status::success();
  }

 private:
  std::string_view bytes_;
};

class FileSource : public ByteSource {
 public:
  ~FileSource() override {
    if (fd_ >= 0) ::close(fd_);
  }
  kivo::Status open(const std::string& path) {
    const auto opened = open_readable(path);
    if (!opened) return kivo::make_error(opened.error());
    fd_ = opened->fd;
    size_ = static_cast<uint64_t>(opened->info.st_size);
    return kivo::Status::success();
  }
  uint64_t size() const override { return size_; }
  kivo::Status read(uint64_t offset, size_t length, char* out) const override {
    size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return kivo::make_error(os_error_text(errno));
      }
      if (n == 0) return kivo::make_error("PNG file is truncated");  // shrank while read
      done += static_cast<size_t>(n);
    }
    return kivo::Status::success();
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

struct Chunk {
  uint64_t offset = 0;  // of the length field
  std::string type;
  uint32_t length = 0;  // of the data
  uint64_t end = 0;     // one past the CRC
  uint64_t data_offset() const { return offset + 8; }
  std::string_view data(std::string_view png) const { return png.substr(data_offset(), length); }
  std::string_view raw(std::string_view png) const { return png.substr(offset, end - offset); }
};

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The chunk's length and type, checked against the bytes the source has
// before anything of its data is read.
kivo::Result<Chunk> read_chunk(const ByteSource& source, uint64_t offset) {
  if (source.size() - offset < 8) return kivo::make_error("PNG file is truncated");
  char head[8];
  if (auto ok = source.read(offset, sizeof head, head); !ok) return kivo::make_error(ok.error());
  const std::string_view header(head, sizeof head);
  const uint32_t length = read_be32(header, 0);
  if (length > kMaxChunkLength) return kivo::make_error("PNG chunk length exceeds the limit");
  Chunk chunk;
  chunk.offset = offset;
  chunk.type = std::string(header.substr(4, 4));
  for (char c : chunk.type) {
    if (!is_letter(c)) return kivo::make_error("invalid PNG chunk type");
  }
  if (source.size() - offset - 8 < uint64_t{length} + 4) return kivo::make_error("PNG file is truncated");
  chunk.length = length;
  chunk.end = offset + 12 + length;
  return chunk;
}

// Checks the chunk's CRC, reading its data in pieces; the data is kept in
// `keep` when given.
kivo::Result<bool> crc_matches(const ByteSource& source, const Chunk& chunk, std::string* keep) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.type.data()), 4);
  std::vector<char> piece(std::min<size_t>(chunk.length, size_t{1} << 16));
  for (uint64_t done = 0; done < chunk.length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), chunk.length - done));
    if (auto ok = source.read(chunk.data_offset() + done, n, piece.data()); !ok) return kivo::make_error(ok.error());
    crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(n));
    if (keep) keep->append(piece.data(), n);
    done += n;
  }
  char stored[4];
  if (auto ok = source.read(chunk.end - 4, 4, stored); !ok) return kivo::make_error(ok.error());
  return static_cast<uint32_t>(crc) == read_be32(std::string_view(stored, 4), 0);
}

kivo::Status check_ihdr(std::string_view data) {
  if (data.size() != 13) return kivo::make_error("invalid PNG header chunk");
  const uint32_t width = read_be32(data, 0);
  const uint32_t height = read_be32(data, 4);
  const int depth = static_cast<unsigned char>(data[8]);
  const int colour = static_cast<unsigned char>(data[9]);
  if (width == 0 || height == 0 || width > kMaxChunkLength || height > kMaxChunkLength) {
    return kivo::make_error("invalid PNG image size");
  }
  bool depth_ok = false;
  switch (colour) {
    case 0: depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case 3: depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case 2: case 4: case 6: depth_ok = depth == 8 || depth == 16; break;
    default: return kivo::make_error("invalid PNG colour type " + std::to_string(colour));
  }
  if (!depth_ok) {
    return kivo::make_error("invalid PNG bit depth " + std::to_string(depth) + " for colour type " +
                            std::to_string(colour));
  }
  if (data[10] != 0 || data[11] != 0 || static_cast<unsigned char>(data[12]) > 1) {
    return kivo::make_error("invalid PNG compression, filter or interlace method");
  }
  return kivo::Status::success();
}

struct HeaderWalk {
  std::vector<Chunk> before_image;  // IHDR first, up to (not including) the first IDAT
  uint64_t first_idat = 0;
  std::optional<std::string> first_ztxt;  // the data of the first zTXt chunk
};

// Validates what a PNG reader reads before the image data: signature, IHDR,
// the chunks up to the first IDAT with their CRCs (a damaged ancillary chunk
// counts as absent). Only those chunks are
// read, and of their data only the header's and the first zTXt's is kept.
kivo::Result<HeaderWalk> walk_to_image_data(const ByteSource& source) {
  char signature[8];
  if (source.size() < kSignature.size()) return kivo::make_error("not a PNG file: invalid signature");
  if (auto ok = source.read(0, sizeof signature, signature); !ok) return kivo::make_error(ok.error());
  if (std::string_view(signature, sizeof signature) != kSignature) {
    return kivo::make_error("not a PNG file: invalid signature");
  }
  HeaderWalk walk;
  uint64_t offset = kSignature.size();
  bool has_palette = false;
  int colour = -1;
  for (;;) {
    auto chunk = read_chunk(source, offset);
    if (!chunk) return kivo::make_error(chunk.error());
    const bool first = walk.before_image.empty();
    if (first != (chunk->type == "IHDR")) return kivo::make_error("PNG header chunk is missing or repeated");
    if (chunk->type == "IDAT") {
      if (colour == 3 && !has_palette) return kivo::make_error("PNG palette missing before the image data");
      walk.first_idat = offset;
      return walk;
    }
    if (chunk->type == "IEND") return kivo::make_error("PNG file has no image data");
    std::string kept;
    const bool keep = first || (chunk->type == "zTXt" && !walk.first_ztxt);
    if (keep && chunk->length > kMaxKeptChunk) {
      return kivo::make_error("PNG chunk " + chunk->type + " exceeds " + std::to_string(kMaxKeptChunk) + " bytes");
    }
    auto crc_ok = crc_matches(source, *chunk, keep ? &kept : nullptr);
    if (!crc_ok) return kivo::make_error(crc_ok.error());
    // As browsers read a PNG: a damaged critical chunk (the header, the
    // palette) refuses it, any other damaged chunk is passed over, its bytes
    // kept as they are.
    const bool critical = (static_cast<unsigned char>(chunk->type[0]) & 0x20) == 0;
    if (!*crc_ok && critical) return kivo::make_error("CRC error in PNG chunk " + chunk->type);
    if (first) {
      if (auto ok = check_ihdr(kept); !ok) return kivo::make_error(ok.error());
      colour = static_cast<unsigned char>(kept[9]);
    } else if (keep && *crc_ok) {
      walk.first_ztxt = std::move(kept);
    }
    if (chunk->type == "PLTE") has_palette = true;
    walk.before_image.push_back(std::move(*chunk));
    offset = walk.before_image.back().end;
  }
}

bool is_metadata_chunk(std::string_view png, const Chunk& chunk) {
  if (chunk.type != "zTXt") return false;
  const std::string_view data = chunk.data(png);
  return data.size() > kMetadataKeyword.size() && data.substr(0, kMetadataKeyword.size()) == kMetadataKeyword &&
         data[kMetadataKeyword.size()] == '\0';
}

kivo::Result<std::string> zlib_compress(std::string_view text) {
  uLongf bound = compressBound(static_cast<uLong>(text.size()));
  std::string out(bound, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &bound,
                           reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                           Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) return kivo::make_error("compressing the metadata text failed");
  out.resize(bound);
  return out;
}

// Inflates a zlib stream; refuses outputs above kMaxTextBytes so a tiny
// chunk cannot claim gigabytes of memory.
kivo::Result<std::string> zlib_decompress(std::string_view compressed) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return kivo::make_error("zlib initialisation failed");
  std::string out;
  std::vector<char> buffer(1 << 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&stream, Z_NO_FLUSH);
    const size_t produced = buffer.size() - stream.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&stream);
      if (rc == Z_BUF_ERROR) return kivo::make_error("compressed text in zTXt chunk is truncated");
      return kivo::make_error(std::string("corrupt compressed text in zTXt chunk: ") +
                              (stream.msg ? stream.msg : "zlib error " + std::to_string(rc)));
    }
    if (out.size() + produced > kMaxTextBytes) {
      inflateEnd(&stream);
      return kivo::make_error("text in zTXt chunk exceeds " + std::to_string(kMaxTextBytes) + " bytes");
    }
    out.append(buffer.data(), produced);
  }
  inflateEnd(&stream);
  return out;
}

kivo::Result<std::string> ztxt_text(std::string_view data) {
  const size_t nul = data.find('\0');
  if (nul == std::string_view::npos || nul == 0 || nul > 79) return kivo::make_error("zTXt chunk has a bad keyword");
  if (nul + 1 >= data.size()) return kivo::make_error("zTXt chunk is truncated");
  if (data[nul + 1] != 0) return kivo::make_error("zTXt chunk has an unknown compression method");
  return zlib_decompress(data.substr(nul + 2));
}

}  // namespace

std::string to_byte_list(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + 2);
  out.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out.push_back(']');
  return out;
}

std::optional<std::string> parse_byte_list(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() / 3 + 1);
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return std::nullopt;
    }
    out.push_back(static_cast<char>(value));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

kivo::Result<std::string> splice_metadata_chunk(std::string_view png, std::string_view text) {
  const MemorySource source(png);
  auto walk = walk_to_image_data(source);
  if (!walk) return kivo::make_error(walk.error());

  // The rest only needs sound lengths: it is copied, not interpreted.
  std::vector<Chunk> chunks = walk->before_image;
  uint64_t offset = walk->first_idat;
  for (;;) {
    auto chunk = read_chunk(source, offset);
    if (!chunk) return kivo::make_error(chunk.error());
    chunks.push_back(*chunk);
    offset = chunk->end;
    if (chunk->type == "IEND") break;
  }
  const std::string_view after_end = png.substr(static_cast<size_t>(offset));

  auto compressed = zlib_compress(text);
  if (!compressed) return kivo::make_error(compressed.error());
  std::string payload;
  payload.reserve(kMetadataKeyword.size() + 2 + compressed->size());
  payload += kMetadataKeyword;
  payload.push_back('\0');
  payload.push_back('\0');  // compression method 0: zlib
  payload += *compressed;
  if (payload.size() > kMaxChunkLength) return kivo::make_error("metadata text is too large for a PNG chunk");

  std::string out;
  out.reserve(png.size() + payload.size() + 12);
  out += kSignature;
  out += chunks.front().raw(png);  // IHDR
  const size_t type_at = out.size() + 4;
  append_be32(out, static_cast<uint32_t>(payload.size()));
  out += "zTXt";
  out += payload;
  append_be32(out, chunk_crc(std::string_view(out).substr(type_at)));
  for (size_t i = 1; i < chunks.size(); ++i) {
    if (is_metadata_chunk(png, chunks[i])) continue;
    out += chunks[i].raw(png);
  }
  out += after_end;
  return out;
}

namespace {

kivo::Result<std::optional<std::string>> first_ztxt_text_of(const ByteSource& source) {
  auto walk = walk_to_image_data(source);
  if (!walk) return kivo::make_error(walk.error());
  if (!walk->first_ztxt) return std::optional<std::string>();
  auto text = ztxt_text(*walk->first_ztxt);
  if (!text) return kivo::make_error(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

kivo::Result<std::optional<std::string>> first_ztxt_text(std::string_view png) {
  return first_ztxt_text_of(MemorySource(png));
}

kivo::Result<std::optional<std::string>> first_ztxt_text_in_file(const std::string& path) {
  FileSource file;
  if (auto ok = file.open(path); !ok) return kivo::make_error(ok.error());
  return first_ztxt_text_of(file);
}

}  // namespace png_chunks

namespace {

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

namespace {

kivo::Status write_spliced(const std::string& path, std::string_view png, const RenderModelV3& record) {
  const std::string text = png_chunks::to_byte_list(record.to_json_text());
  auto spliced = png_chunks::splice_metadata_chunk(png, text);
  if (!spliced) return kivo::make_error(spliced.error());
  return write_file_atomic(path, *spliced);
}

bool is_png_path(const std::string& path) {
  return file_extension(path) == std::optional<std::string_view>("png");
}

}  // namespace

kivo::Status png_save_metadata(const std::string& path, const RenderModelV3& record) {
  print_line("save png metadata " + path + " " + record.debug_string());
  if (!is_png_path(path)) return kivo::Status::success();
  auto original = read_file(path);
  if (!original) return kivo::make_error(original.error());
  return write_spliced(path, *original, record);
}

kivo::Status png_write_with_metadata(const std::string& path, std::string_view png, const RenderModelV3& record) {
  print_line("save png metadata " + path + " " + record.debug_string());
  if (!is_png_path(path)) return write_file_atomic(path, png);
  return write_spliced(path, png, record);
}

kivo::Result<std::optional<RenderModelV3>> png_load_metadata(const std::string& path) {
  auto text = png_chunks::first_ztxt_text_in_file(path);
  if (!text) return kivo::make_error(text.error());
  if (!text->has_value()) return std::optional<RenderModelV3>();
  auto json = png_chunks::parse_byte_list(**text);
  if (!json) {
    print_line("\"error parsing\"");
    return std::optional<RenderModelV3>();
  }
  if (auto bad = utf8_error(*json)) return kivo::make_error(*bad);
  auto record = RenderModelV3::from_json(*json);
  if (!record) return kivo::make_error(record.error());
  return std::optional<RenderModelV3>(std::move(*record));
}

}  // namespace kivo_core::files
