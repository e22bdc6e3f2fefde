// Unicode text helpers for the tokenizer: UTF-8 coding and validation,
// character classes with the meanings the tokenizer file formats assume
// (whitespace, letters, numbers, punctuation, word characters), Unicode
// normalisation forms, lowercasing and grapheme clusters (libutf8proc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/text/utf8_coding.h"

namespace kivo::tokenizer {

// Length of the well-formed character starting at pos, or 0 if the bytes
// there are not well-formed UTF-8.
using kivo::text::utf8_sequence_length;

// Position of the first byte that is not part of well-formed UTF-8, or npos.
size_t first_invalid_utf8(std::string_view text);

// Writes the UTF-8 form of a scalar value; returns its length (1..4).
size_t encode_utf8(uint32_t code_point, char* out);
void append_utf8(std::string& out, uint32_t code_point);

// Length of the character that starts with this byte (1 for stray bytes).
inline size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Decodes the character at pos of valid UTF-8 and advances pos past it.
uint32_t decode_utf8(std::string_view text, size_t& pos);

// Replaces every maximal ill-formed subsequence with U+FFFD, as Rust's
// String::from_utf8_lossy does.
std::string from_utf8_lossy(std::string_view bytes);

// Character classes.
bool is_whitespace(uint32_t c);      // the White_Space property
bool is_alphabetic(uint32_t c);      // letters, letter numbers and alphabetic marks
bool is_numeric(uint32_t c);         // Nd, Nl, No
bool is_alphanumeric(uint32_t c);
bool is_word_char(uint32_t c);       // regex \w: alphabetic, marks, Nd, Pc, joiners
bool is_punctuation(uint32_t c);     // general category P*
bool is_nonspacing_mark(uint32_t c); // Mn
bool is_mark(uint32_t c);            // Mn, Mc, Me
bool is_control_for_cleaning(uint32_t c);  // Cc/Cf except tab, newline, return
bool is_cjk_ideograph(uint32_t c);

enum class NormalForm { NFC, NFD, NFKC, NFKD };
Result<std::string> normalize_unicode(std::string_view text, NormalForm form);

// Character-wise full lowercase mapping (no context-dependent rules).
std::string to_lowercase(std::string_view text);

// Byte offsets where extended grapheme clusters end, in order (the last is
// text.size()); empty for empty text.
void grapheme_ends(std::string_view text, std::vector<size_t>& ends);

}  // namespace kivo::tokenizer
