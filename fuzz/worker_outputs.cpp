// What a picture worker hands back: the input is its PNG output and its
// error text. Checks: a PNG taken is well formed as far as the checks go
// (starts with the signature, ends with the end chunk); a text shown is
// valid UTF-8 without control characters and bounded.
#include <string>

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
  return 0;
}
