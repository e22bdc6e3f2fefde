#include "platform/json/format.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/text/utf8_coding.h"
namespace kivo::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Shortest round-trip digits and decimal exponent of a finite, non-zero
// value: value = 0.d1d2...dn * 10^point (point = position of the decimal
// point relative to the first digit).
struct Digits {
  char digits[32];
  int length = 0;
  int point = 0;
};

template <class F>
Digits shortest_digits(F value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  Digits d;
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') ++p;
  while (p < end && *p != 'e') {
    if (*p != '.') d.digits[d.length++] = *p;
    ++p;
  }
  int exponent = 0;
  if (p < end) {
    ++p;  // 'e'
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    std::from_chars(p, end, exponent);
    if (negative) exponent = -exponent;
  }
  d.point = exponent + 1;
  return d;
}

// Pretty layout of the shortest digits: plain decimal for moderate
// magnitudes, otherwise d.ddde±x. `max_plain` is 16 for doubles and 13 for
// singles, `min_point` -5 and -6.
template <class F>
void append_pretty(std::string& out, F value, int max_plain, int min_point) {
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out += "0.0";
    return;
  }
  const Digits d = shortest_digits(value);
  const int length = d.length;
  const int kk = d.point;
  const int k = kk - length;
  if (k >= 0 && kk <= max_plain) {
    out.append(d.digits, static_cast<size_t>(length));
    out.append(static_cast<size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain) {
    out.append(d.digits, static_cast<size_t>(kk));
    out.push_back('.');
    out.append(d.digits + kk, static_cast<size_t>(length - kk));
  } else if (kk > min_point && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(d.digits, static_cast<size_t>(length));
  } else {
    out.push_back(d.digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(d.digits + 1, static_cast<size_t>(length - 1));
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

template <class F>
std::string format_float(F value, int max_plain, int min_point) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  append_pretty(out, value, max_plain, min_point);
  return out;
}

// Decodes one UTF-8 character; invalid bytes decode as U+FFFD, one byte each.
char32_t decode_utf8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int n = -1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 2;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 3;
  }
  if (n < 0 || i + static_cast<size_t>(n) >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = b0 & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
  if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(n) + 1;
  return c;
}

bool is_grapheme_extend(char32_t c) {
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  // The Extend boundary class also holds the emoji skin-tone modifiers,
  // which are visible symbols and stay unescaped.
  return p->boundclass == UTF8PROC_BOUNDCLASS_EXTEND && !(c >= 0x1F3FB && c <= 0x1F3FF);
}

bool is_printable(char32_t c) {
  if (c == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + start, text.size() - start);
  out.push_back('"');
}

void append_u64(std::string& out, uint64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_i64(std::string& out, int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  append_pretty(out, value, 16, -5);
}

void append_f32(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  append_pretty(out, value, 13, -6);
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

std::string format_f64(double value) { return format_float(value, 16, -5); }
std::string format_f32(float value) { return format_float(value, 13, -6); }

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const char32_t c = decode_utf8(text, i);
    switch (c) {
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (!is_grapheme_extend(c) && is_printable(c)) {
      kivo::text::append_utf8(out, c);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace kivo::json
