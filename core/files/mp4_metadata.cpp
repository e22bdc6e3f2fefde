#include "core/files/mp4_metadata.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/files/atomic_file.h"
#include "core/files/file_names.h"
#include "core/files/mp4_box_file.h"
#include "core/files/utf8_check.h"

namespace kivo_core::files {
namespace mp4_boxes {
namespace {

void append_be(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

using mp4::BoxFile;
using Box = mp4::BoxHeader;

enum class WalkEnd {
  Clean,      // the last box ends at the end of the file
  ShortTail,  // fewer bytes than a box header remain
  Damaged,    // an impossible size, or a box that runs past the end
};

struct BoxWalk {
  std::vector<Box> boxes;
  WalkEnd end = WalkEnd::Clean;
  uint64_t end_offset = 0;     // where the walk stopped
  std::optional<Box> cut_box;  // a box with a sound header that runs past the end
  std::string_view damage;     // what is wrong where a damaged walk stopped
};

std::string_view describe(const mp4::HeaderRead& read) {
  switch (read.fault) {
    case mp4::HeaderFault::Truncated: return "the file ends inside a box header";
    case mp4::HeaderFault::SizeTooSmall:
    case mp4::HeaderFault::Size64TooSmall: return "a box is smaller than its header";
    case mp4::HeaderFault::PastEnd: return "a box runs past the end of the file";
    case mp4::HeaderFault::None: break;
  }
  return "a box has a 64-bit size of 0";
}

kivo::Result<BoxWalk> walk_top_level(const BoxFile& file) {
  BoxWalk walk;
  uint64_t offset = 0;
  const uint64_t size = file.size();
  while (size - offset >= 8) {
    auto read = mp4::read_box_header(file, offset, size);
    if (!read) return kivo::make_error(read.error());
    // A 64-bit size of 0 is not a size this code writes or trusts.
    const bool sound = read->fault == mp4::HeaderFault::None && !(read->large && read->box.runs_to_end);
    if (!sound) {
      if (read->fault == mp4::HeaderFault::PastEnd) walk.cut_box = read->box;
      walk.damage = describe(*read);
      walk.end = WalkEnd::Damaged;
      walk.end_offset = offset;
      return walk;
    }
    walk.boxes.push_back(read->box);
    offset += read->box.size;
  }
  walk.end = offset == size ? WalkEnd::Clean : WalkEnd::ShortTail;
  walk.end_offset = offset;
  return walk;
}

// One step of writing the new file.
struct Piece {
  enum Kind { Copy, Literal, Zeros } kind = Copy;
  uint64_t offset = 0;  // Copy: source offset
  uint64_t length = 0;  // Copy, Zeros
  std::string bytes;    // Literal
};

kivo::Status write_zeros(int fd, uint64_t length) {
  const std::string zeros(std::min<uint64_t>(length, 1 << 20), '\0');
  while (length > 0) {
    const uint64_t n = std::min<uint64_t>(length, zeros.size());
    if (auto ok = write_all(fd, std::string_view(zeros).substr(0, n)); !ok) return ok;
    length -= n;
  }
  return kivo::Status::success();
}

std::string metadata_box(std::string_view json) {
  std::string out;
  const uint64_t small = 8 + uint64_t{json.size()};
  if (small <= 0xFFFFFFFFu) {
    append_be(out, small, 4);
    out += kMetadataType;
  } else {
    append_be(out, 1, 4);
    out += kMetadataType;
    append_be(out, small + 8, 8);
  }
  out += json;
  return out;
}

// The pieces of the rewritten file: the boxes of a walk that reached the end
// of the file (a short tail, not a box, is left out), then the new box.
kivo::Result<std::vector<Piece>> plan_rewrite(const BoxFile& file, const BoxWalk& walk, std::string_view json) {
  // Metadata boxes with nothing but metadata boxes after them can go; any
  // other one is turned into padding so later offsets stay put.
  size_t trailing_from = walk.boxes.size();
  while (trailing_from > 0 && walk.boxes[trailing_from - 1].type == kMetadataType) --trailing_from;
  std::vector<Piece> pieces;
  for (size_t i = 0; i < walk.boxes.size(); ++i) {
    const Box& box = walk.boxes[i];
    if (box.type == kMetadataType) {
      if (i >= trailing_from) continue;
      auto header = file.read_at(box.offset, box.header_size);
      if (!header) return kivo::make_error(header.error());
      header->replace(4, 4, "free");
      pieces.push_back({Piece::Literal, 0, 0, std::move(*header)});
      pieces.push_back({Piece::Zeros, 0, box.size - box.header_size, {}});
    } else if (box.runs_to_end) {
      // Its size must be written out, or the appended box would belong to it.
      if (box.size > 0xFFFFFFFFu) {
        return kivo::make_error("the last box runs to the end of the file and is too large for a 32-bit size");
      }
      std::string size_field;
      append_be(size_field, box.size, 4);
      pieces.push_back({Piece::Literal, 0, 0, std::move(size_field)});
      pieces.push_back({Piece::Copy, box.offset + 4, box.size - 4, {}});
    } else {
      pieces.push_back({Piece::Copy, box.offset, box.size, {}});
    }
  }
  pieces.push_back({Piece::Literal, 0, 0, metadata_box(json)});
  return pieces;
}

}  // namespace

kivo::Status replace_metadata_box(const std::string& path, std::string_view json) {
  BoxFile file;
  if (auto opened = file.open(path); !opened) return opened;
  if (json.size() > kMaxMetadataBytes) {
    return kivo::make_error("the record is " + std::to_string(json.size()) + " bytes, more than the " +
                            std::to_string(kMaxMetadataBytes) + " a record box may hold");
  }
  auto walk = walk_top_level(file);
  if (!walk) return kivo::make_error(walk.error());
  // Reading stops at the damage, so a box written after it would never be
  // found again; the damaged bytes are not ours to drop or move.
  if (walk->end == WalkEnd::Damaged) {
    return kivo::make_error("the box list is damaged at byte " + std::to_string(walk->end_offset) + " (" +
                            std::string(walk->damage) + "): the record was not saved, the file is unchanged");
  }
  auto pieces = plan_rewrite(file, *walk, json);
  if (!pieces) return kivo::make_error(pieces.error());
  return write_file_atomic(path, [&](int out) -> kivo::Status {
    for (const Piece& piece : *pieces) {
      kivo::Status ok;
      switch (piece.kind) {
        case Piece::Copy: ok = copy_range(file.fd(), piece.offset, piece.length, out); break;
        case Piece::Literal: ok = write_all(out, piece.bytes); break;
        case Piece::Zeros: ok = write_zeros(out, piece.length); break;
      }
      if (!ok) return ok;
    }
    return kivo::Status::success();
  });
}

kivo::Result<std::optional<std::string>> read_metadata_box(const std::string& path) {
  BoxFile file;
  if (auto opened = file.open(path); !opened) return kivo::make_error(opened.error());
  auto walk = walk_top_level(file);
  if (!walk) return kivo::make_error(walk.error());
  std::optional<Box> found;
  for (const Box& box : walk->boxes) {
    if (box.type == kMetadataType) {
      found = box;
      break;
    }
  }
  if (!found && walk->cut_box && walk->cut_box->type == kMetadataType) {
    return kivo::make_error("metadata box runs past the end of the file");
  }
  if (!found) return std::optional<std::string>();
  const uint64_t length = found->size - found->header_size;
  if (length > kMaxMetadataBytes) {
    return kivo::make_error("metadata box exceeds " + std::to_string(kMaxMetadataBytes) + " bytes");
  }
  auto payload = file.read_at(found->offset + found->header_size, length);
  if (!payload) return kivo::make_error(payload.error());
  return std::optional<std::string>(std::move(*payload));
}

}  // namespace mp4_boxes

namespace {

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

kivo::Status mp4_save_metadata(const std::string& path, const RenderModelV3& record) {
  print_line("save mp4 metadata " + path + " " + record.debug_string());
  if (file_extension(path) != std::optional<std::string_view>("mp4")) return kivo::Status::success();
  return mp4_boxes::replace_metadata_box(path, record.to_json_text());
}

kivo::Result<std::optional<RenderModelV3>> mp4_load_metadata(const std::string& path) {
  auto payload = mp4_boxes::read_metadata_box(path);
  if (!payload) return kivo::make_error(payload.error());
  if (!payload->has_value()) return std::optional<RenderModelV3>();
  const std::string& json = **payload;
  if (auto bad = utf8_error(json)) return kivo::make_error(*bad);
  auto record = RenderModelV3::from_json(json);
  if (!record) return kivo::make_error(record.error());
  return std::optional<RenderModelV3>(std::move(*record));
}

}  // namespace kivo_core::files
