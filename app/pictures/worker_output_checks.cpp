#include "app/pictures/worker_output_checks.h"

#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "app/pictures/picture_file.h"

namespace kivo_lib::pictures {
namespace {

uint32_t big_endian(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

kivo::Status check_png_bytes(std::string_view bytes) {
  constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  if (!bytes.starts_with(kSignature)) return kivo::make_error("no PNG signature");
  size_t at = kSignature.size();
  bool header = false, pixels = false;
  while (true) {
    if (bytes.size() - at < 12) return kivo::make_error("a chunk is cut short");
    const uint32_t length = big_endian(bytes, at);
    const std::string_view type = bytes.substr(at + 4, 4);
    // A chunk's length is at most 2^31 - 1 and must fit what is left.
    if (length > 0x7FFFFFFFu || bytes.size() - at - 12 < length) return kivo::make_error("a chunk is longer than the file");
    for (const char c : type) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return kivo::make_error("a chunk has no valid type");
    }
    const auto* checked = reinterpret_cast<const Bytef*>(bytes.data() + at + 4);
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // zlib takes lengths as uInt: a chunk of up to 2^31 - 1 bytes fits.
    crc = ::crc32(crc, checked, static_cast<uInt>(length + 4));
    if (crc != big_endian(bytes, at + 8 + length)) return kivo::make_error("a chunk's checksum is wrong");
    const std::string_view data = bytes.substr(at + 8, length);
    if (!header) {
      if (type != "IHDR" || length != 13) return kivo::make_error("the header does not come first");
      if (auto fits = files::vips::check_size(big_endian(data, 0), big_endian(data, 4)); !fits) {
        return kivo::make_error(fits.error());
      }
      header = true;
    } else if (type == "IHDR") {
      return kivo::make_error("a second header");
    }
    if (type == "IDAT") pixels = true;
    at += 12 + length;
    if (type == "IEND") {
      if (!pixels) return kivo::make_error("no pixel data");
      if (at != bytes.size()) return kivo::make_error("bytes after the end");
      return kivo::Status::success();
    }
  }
}

kivo::Status check_png_structure(int fd, uint64_t size) {
  if (size == 0) return kivo::make_error("empty");
  void* mapped = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return kivo::make_error(std::strerror(errno));
  auto checked = check_png_bytes(std::string_view(static_cast<const char*>(mapped), static_cast<size_t>(size)));
  ::munmap(mapped, static_cast<size_t>(size));
  return checked;
}

namespace {

// What a text shown may take besides the picture's name.
constexpr size_t kMostTextBytes = 600;
// A name is shown whole: the longest path a file can be opened by, each
// byte of it possibly shown as U+FFFD.
constexpr size_t kMostNameBytes = 3 * 4096;

// The marks and embeddings that turn the direction of what follows them (a
// name holding U+202E shows the rest of the line right to left).
bool is_direction_control(uint32_t code) {
  return code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

// Appends `text` to `out` as valid UTF-8 (U+FFFD for what is not), a
// control character as one space (none after a space, nor at the start
// unless `space_at_start`), until `out` holds `most` bytes.
void append_cleaned(std::string& out, std::string_view text, size_t most, bool space_at_start = false) {
  for (size_t i = 0; i < text.size() && out.size() < most;) {
    const auto byte = static_cast<unsigned char>(text[i]);
    size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    bool valid = length > 0 && i + length <= text.size();
    uint32_t code = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = code << 6 | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (valid && ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
                  (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)) {
      valid = false;
    }
    if (!valid) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0) || code == 0x2028 || code == 0x2029 ||
        is_direction_control(code)) {
      if (out.empty() ? space_at_start : out.back() != ' ') out += ' ';
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
}

// Appends the rest of a text: bounded, marked where it was cut, no space at
// its end (but in the first `kept` bytes of `out`, a name shown whole).
void append_ending(std::string& out, std::string_view text, size_t most, size_t kept = 0) {
  append_cleaned(out, text, most);
  if (out.size() >= most) out += "…";
  while (out.size() > kept && out.back() == ' ') out.pop_back();
}

// Where the text names the picture, as given or as shown: its place and length.
std::optional<std::pair<size_t, size_t>> name_in(std::string_view text, std::string_view name, const std::string& shown) {
  if (name.empty()) return std::nullopt;
  if (const size_t at = text.find(name); at != std::string_view::npos) return std::pair{at, name.size()};
  if (const size_t at = text.find(shown); at != std::string_view::npos) return std::pair{at, shown.size()};
  return std::nullopt;
}

}  // namespace

std::string cleaned_text(std::string_view text) {
  std::string out;
  append_ending(out, text, kMostTextBytes);
  return out.empty() ? "the picture could not be read" : out;
}

std::string shown_name(std::string_view name) {
  std::string out;
  // Nothing dropped at its start either: ".png" is no "\x01.png".
  append_cleaned(out, name, kMostNameBytes, true);
  if (out.size() >= kMostNameBytes) out += "…";
  return out;
}

std::string text_naming(std::string_view name, std::string_view text) {
  const std::string shown = shown_name(name);
  const auto found = name_in(text, name, shown);
  if (!found) return cleaned_text(text);
  const auto [at, length] = *found;
  std::string out;
  append_cleaned(out, text.substr(0, at), kMostTextBytes);
  const size_t before = out.size();
  out += shown;
  append_ending(out, text.substr(at + length), out.size() + kMostTextBytes - std::min(before, kMostTextBytes),
                out.size());
  return out;
}

std::string picture_error(std::string_view name, std::string_view text) {
  const std::string shown = shown_name(name);
  if (name.empty() || name_in(text, name, shown)) return text_naming(name, text);
  return shown + " could not be read: " + cleaned_text(text);
}

}  // namespace kivo_lib::pictures
