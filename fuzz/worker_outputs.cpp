// What a picture worker hands back: the input is its PNG output and its
// error text; also, split at the first NUL, a picture's name and a text
// about it, and a record of which source made an output. Checks: a PNG taken
// is well formed as far as the checks go (starts with the signature, ends
// with the end chunk); a text shown is valid UTF-8 without control
// characters and bounded; a name shown is too, whole (its extension the one
// given), the same when shown again, and an error about it names it shown;
// a record taken is one absolute path.
#include <limits.h>

#include <string>

#include "app/files/output_names.h"
#include "app/pictures/picture_file.h"
#include "app/pictures/worker_output_checks.h"
#include "fuzz/fuzz_support.h"

namespace pictures = kivo_lib::pictures;

namespace {

bool valid_utf8_without_controls(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    const size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = kivo_fuzz::as_text(data, size);
  if (pictures::check_png_bytes(bytes)) {
    kivo_fuzz::check(bytes.starts_with("\x89PNG\r\n\x1a\n"), "a PNG taken has the signature");
    kivo_fuzz::check(bytes.size() >= 12 && bytes.substr(bytes.size() - 8, 4) == "IEND", "a PNG taken ends with IEND");
  }
  const std::string text = pictures::cleaned_text(bytes);
  kivo_fuzz::check(valid_utf8_without_controls(text), "a text shown is valid UTF-8 without control characters");
  kivo_fuzz::check(text.size() <= 620, "a text shown is bounded");

  const size_t nul = bytes.find('\0');
  const std::string_view name = bytes.substr(0, nul);
  const std::string_view about = nul == std::string_view::npos ? bytes : bytes.substr(nul + 1);
  const std::string shown = pictures::shown_name(name);
  kivo_fuzz::check(valid_utf8_without_controls(shown), "a name shown is valid UTF-8 without control characters");
  kivo_fuzz::check(pictures::shown_name(shown) == shown, "a name shown is the same when shown again");
  if (name.size() < PATH_MAX) {
    kivo_fuzz::check(kivo_lib::files::vips::lower_extension(shown) == kivo_lib::files::vips::lower_extension(name) ||
                         kivo_lib::files::vips::lower_extension(name).find_first_not_of(
                             "abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos,
                     "a name shown keeps an extension a loader could take");
  }
  const std::string error = pictures::picture_error(name, about);
  kivo_fuzz::check(valid_utf8_without_controls(error), "an error about a picture is fit to show");
  kivo_fuzz::check(name.empty() || error.find(shown) != std::string::npos, "an error about a picture names it shown");
  kivo_fuzz::check(error.size() <= shown.size() + 1300, "an error about a picture is bounded but for its name");

  if (const auto source = kivo_lib::files::source_of_record(bytes)) {
    kivo_fuzz::check(*source == bytes && source->starts_with('/') && source->find('\0') == std::string::npos &&
                         source->size() < PATH_MAX,
                     "a record taken is one absolute path");
  }
  if (const auto record = kivo_lib::files::output_record_of(bytes)) {
    kivo_fuzz::check(kivo_lib::files::source_of_record(record->source) == record->source,
                     "an output's record names one absolute path");
    if (record->identified) {
      const auto again = kivo_lib::files::output_record_of(kivo_lib::files::output_record_bytes(*record));
      kivo_fuzz::check(again && again->source == record->source && again->inode == record->inode &&
                           again->size == record->size && again->modified_seconds == record->modified_seconds &&
                           again->modified_nanoseconds == record->modified_nanoseconds,
                       "an output's record reads back as written");
    }
  }
  return 0;
}
