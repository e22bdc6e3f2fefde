#include "platform/json/text_reader.h"

#include <locale.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <limits>

#include "platform/text/utf8_coding.h"
namespace kivo::json {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the well-formed UTF-8 sequence that starts with the byte
// p[0] >= 0x80, or 0 when it is ill-formed: overlong, a surrogate, above
// U+10FFFF, or cut short. (The range of the second byte rules out the first
// three.)
size_t utf8_sequence_length(const unsigned char* p, size_t available) {
  const unsigned b0 = p[0];
  const auto continues = [p](size_t k) { return (p[k] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return available >= 2 && continues(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (available < 3) return 0;
    const unsigned low = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned high = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= low && p[1] <= high && continues(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (available < 4) return 0;
    const unsigned low = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned high = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= low && p[1] <= high && continues(2) && continues(3) ? 4 : 0;
  }
  return 0;
}

// Bytes that stop the plain ASCII run of a string: quote, backslash, control
// bytes, and the first byte of anything that is not ASCII.
constexpr auto kStopsRun = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 256; ++c) stops[c] = c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
  return stops;
}();

// Correctly rounded decimal-to-double conversion, independent of the
// process locale.
double decimal_to_double(const char* begin, size_t length) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char small[64];
  std::string large;
  const char* text;
  if (length < sizeof small) {
    for (size_t i = 0; i < length; ++i) small[i] = begin[i];
    small[length] = '\0';
    text = small;
  } else {
    large.assign(begin, length);
    text = large.c_str();
  }
  return strtod_l(text, nullptr, c_locale);
}

}  // namespace

Unexpected Number::unexpected() const {
  switch (kind) {
    case Kind::U64: return Unexpected::of_unsigned(u);
    case Kind::I64: return Unexpected::of_signed(i);
    case Kind::F64: return Unexpected::of_float(f);
  }
  return Unexpected::null();
}

int TextReader::skip_whitespace() {
  while (index_ < size_) {
    const char c = data_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return -1;
}

void TextReader::position_at(size_t index, ReadError& e) const {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < index; ++i) {
    if (data_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.line = line;
  e.column = index - line_start;
}

bool TextReader::fail(SyntaxCode code) {
  failed_ = true;
  error_.message = std::string(message_of(code));
  position_at(index_, error_);
  return false;
}

bool TextReader::fail_peek(SyntaxCode code) {
  failed_ = true;
  error_.message = std::string(message_of(code));
  position_at(index_ + 1 < size_ ? index_ + 1 : size_, error_);
  return false;
}

bool TextReader::fail_message(std::string message) {
  failed_ = true;
  error_.message = std::move(message);
  error_.line = 0;
  error_.column = 0;
  return false;
}

void TextReader::fix_position() {
  if (failed_ && !error_.has_position()) position_at(index_, error_);
}

bool TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    const int c = next();
    if (c < 0) return fail(SyntaxCode::EofWhileParsingValue);
    if (c != static_cast<unsigned char>(expected)) return fail(SyntaxCode::ExpectedSomeIdent);
  }
  return true;
}

bool TextReader::parse_number(bool positive, Number& out) {
  const size_t token_start = positive ? index_ : index_ - 1;
  const int first = next();
  if (first < 0) return fail(SyntaxCode::EofWhileParsingValue);
  uint64_t significand = 0;
  bool overflow = false;
  bool zero_significand = true;
  if (first == '0') {
    if (is_digit(peek())) return fail_peek(SyntaxCode::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    zero_significand = false;
    while (is_digit(peek())) {
      const auto digit = static_cast<uint64_t>(peek() - '0');
      if (!overflow && significand > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      eat();
    }
  } else {
    return fail(SyntaxCode::InvalidNumber);
  }
  bool is_float = false;
  if (peek() == '.') {
    is_float = true;
    eat();
    bool any = false;
    while (is_digit(peek())) {
      if (peek() != '0') zero_significand = false;
      eat();
      any = true;
    }
    if (!any) return fail_peek(peek() < 0 ? SyntaxCode::EofWhileParsingValue : SyntaxCode::InvalidNumber);
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    eat();
    bool positive_exp = true;
    if (peek() == '+') {
      eat();
    } else if (peek() == '-') {
      eat();
      positive_exp = false;
    }
    const int c = next();
    if (c < 0) return fail(SyntaxCode::EofWhileParsingValue);
    if (!is_digit(c)) return fail(SyntaxCode::InvalidNumber);
    int64_t exponent = c - '0';
    bool exponent_overflow = false;
    while (is_digit(peek())) {
      const int digit = peek() - '0';
      eat();
      if (!exponent_overflow && exponent * 10 + digit > std::numeric_limits<int32_t>::max()) {
        if (!zero_significand && positive_exp) return fail(SyntaxCode::NumberOutOfRange);
        exponent_overflow = true;
      }
      if (!exponent_overflow) exponent = exponent * 10 + digit;
    }
    if (exponent_overflow) {
      out.kind = Number::Kind::F64;
      out.f = positive ? 0.0 : -0.0;
      return true;
    }
  }
  if (!is_float && !overflow) {
    if (positive) {
      out.kind = Number::Kind::U64;
      out.u = significand;
      return true;
    }
    if (significand != 0 && significand <= (uint64_t{1} << 63)) {
      out.kind = Number::Kind::I64;
      out.i = static_cast<int64_t>(0 - significand);
      return true;
    }
  }
  const double value = decimal_to_double(data_ + token_start, index_ - token_start);
  if (std::isinf(value)) return fail(SyntaxCode::NumberOutOfRange);
  out.kind = Number::Kind::F64;
  out.f = value;
  return true;
}

bool TextReader::skip_number() {
  const int first = index_ < size_ ? next() : 0;
  if (first == '0') {
    if (is_digit(peek())) return fail_peek(SyntaxCode::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return fail(SyntaxCode::InvalidNumber);
  }
  if (peek() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek())) {
      eat();
      any = true;
    }
    if (!any) return fail_peek(SyntaxCode::InvalidNumber);
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    const int c = index_ < size_ ? next() : 0;
    if (!is_digit(c)) return fail(SyntaxCode::InvalidNumber);
    while (is_digit(peek())) eat();
  }
  return true;
}

bool TextReader::decode_hex_escape(uint16_t& out) {
  if (index_ + 4 > size_) {
    index_ = size_;
    return fail(SyntaxCode::EofWhileParsingString);
  }
  uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(static_cast<unsigned char>(data_[index_]));
    ++index_;
    if (v < 0) return fail(SyntaxCode::InvalidEscape);
    n = static_cast<uint16_t>((n << 4) + v);
  }
  out = n;
  return true;
}

void TextReader::scan_string_text(bool& ill_formed) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data_);
  for (;;) {
    while (index_ < size_ && !kStopsRun[bytes[index_]]) ++index_;
    if (index_ == size_ || bytes[index_] < 0x80) return;
    const size_t length = utf8_sequence_length(bytes + index_, size_ - index_);
    if (length == 0) {
      // Only this byte is passed: what follows may end the string.
      ill_formed = true;
      ++index_;
    } else {
      index_ += length;
    }
  }
}

bool TextReader::parse_string(std::string& out) {
  out.clear();
  size_t start = index_;
  bool ill_formed = false;
  for (;;) {
    scan_string_text(ill_formed);
    if (index_ == size_) return fail(SyntaxCode::EofWhileParsingString);
    const char c = data_[index_];
    if (c == '"') {
      out.append(data_ + start, index_ - start);
      ++index_;
      if (ill_formed) return fail(SyntaxCode::InvalidUnicodeCodePoint);
      return true;
    }
    if (c != '\\') {
      ++index_;
      return fail(SyntaxCode::ControlCharacterWhileParsingString);
    }
    out.append(data_ + start, index_ - start);
    ++index_;
    const int e = next();
    switch (e) {
      case -1: return fail(SyntaxCode::EofWhileParsingString);
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint16_t n1;
        if (!decode_hex_escape(n1)) return false;
        uint32_t code = n1;
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail(SyntaxCode::LoneLeadingSurrogateInHexEscape);
        if (n1 >= 0xD800 && n1 <= 0xDBFF) {
          if (peek() < 0) return fail(SyntaxCode::EofWhileParsingString);
          if (peek() != '\\') {
            eat();
            return fail(SyntaxCode::UnexpectedEndOfHexEscape);
          }
          eat();
          if (peek() < 0) return fail(SyntaxCode::EofWhileParsingString);
          if (peek() != 'u') {
            eat();
            return fail(SyntaxCode::UnexpectedEndOfHexEscape);
          }
          eat();
          uint16_t n2;
          if (!decode_hex_escape(n2)) return false;
          if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(SyntaxCode::LoneLeadingSurrogateInHexEscape);
          code = ((static_cast<uint32_t>(n1 - 0xD800) << 10) | static_cast<uint32_t>(n2 - 0xDC00)) + 0x10000;
        }
        kivo::text::append_utf8(out, code);
        break;
      }
      default: return fail(SyntaxCode::InvalidEscape);
    }
    start = index_;
  }
}

bool TextReader::skip_string() {
  bool ill_formed = false;
  for (;;) {
    scan_string_text(ill_formed);
    if (index_ == size_) return fail(SyntaxCode::EofWhileParsingString);
    const char c = data_[index_];
    if (c == '"') {
      ++index_;
      if (ill_formed) return fail(SyntaxCode::InvalidUnicodeCodePoint);
      return true;
    }
    if (c != '\\') return fail(SyntaxCode::ControlCharacterWhileParsingString);
    ++index_;
    const int e = next();
    switch (e) {
      case -1: return fail(SyntaxCode::EofWhileParsingString);
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        uint16_t ignored;
        if (!decode_hex_escape(ignored)) return false;
        break;
      }
      default: return fail(SyntaxCode::InvalidEscape);
    }
  }
}

bool TextReader::enter() {
  if (--remaining_depth_ == 0) return fail_peek(SyntaxCode::RecursionLimitExceeded);
  return true;
}

bool TextReader::skip_value() {
  std::string frames;  // enclosing '[' / '{'
  for (;;) {
    int c = skip_whitespace();
    bool opened = false;
    switch (c) {
      case -1: return fail_peek(SyntaxCode::EofWhileParsingValue);
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        eat();
        if (!skip_number()) return false;
        break;
      case '"':
        eat();
        if (!skip_string()) return false;
        break;
      case '[':
      case '{':
        if (!enter()) return false;
        eat();
        frames.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (is_digit(c)) {
          if (!skip_number()) return false;
          break;
        }
        return fail_peek(SyntaxCode::ExpectedSomeValue);
    }
    if (frames.empty()) return true;
    bool accept_comma = !opened;
    for (;;) {
      const char frame = frames.back();
      c = skip_whitespace();
      if (c == ',' && accept_comma) {
        eat();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        eat();
        leave();
        frames.pop_back();
        if (frames.empty()) return true;
        accept_comma = true;
        continue;
      }
      if (c < 0)
        return fail_peek(frame == '[' ? SyntaxCode::EofWhileParsingList : SyntaxCode::EofWhileParsingObject);
      if (accept_comma)
        return fail_peek(frame == '[' ? SyntaxCode::ExpectedListCommaOrEnd : SyntaxCode::ExpectedObjectCommaOrEnd);
      break;
    }
    if (frames.back() == '{') {
      c = skip_whitespace();
      if (c < 0) return fail_peek(SyntaxCode::EofWhileParsingObject);
      if (c != '"') return fail_peek(SyntaxCode::KeyMustBeAString);
      eat();
      if (!skip_string()) return false;
      c = skip_whitespace();
      if (c < 0) return fail_peek(SyntaxCode::EofWhileParsingObject);
      if (c != ':') return fail_peek(SyntaxCode::ExpectedColon);
      eat();
    }
  }
}

bool TextReader::fail_invalid_type(std::string_view expected) {
  const int c = peek();
  Unexpected found;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = Unexpected::null();
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = Unexpected::of_bool(true);
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = Unexpected::of_bool(false);
      break;
    case '-': {
      eat();
      Number n;
      if (!parse_number(false, n)) return false;
      found = n.unexpected();
      break;
    }
    case '"': {
      eat();
      std::string s;
      if (!parse_string(s)) return false;
      found = Unexpected::of_str(s);
      break;
    }
    case '[': found = Unexpected::seq(); break;
    case '{': found = Unexpected::map(); break;
    default:
      if (is_digit(c)) {
        Number n;
        if (!parse_number(true, n)) return false;
        found = n.unexpected();
        break;
      }
      return fail_peek(SyntaxCode::ExpectedSomeValue);
  }
  fail_message(invalid_type(found, expected));
  fix_position();
  return false;
}

TextReader::Step TextReader::next_element(bool& first) {
  int c = skip_whitespace();
  if (c == ']') return Step::End;
  if (c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (c >= 0) {
    if (!first) {
      fail_peek(SyntaxCode::ExpectedListCommaOrEnd);
      return Step::Error;
    }
    first = false;
  } else {
    fail_peek(SyntaxCode::EofWhileParsingList);
    return Step::Error;
  }
  if (c == ']') {
    fail_peek(SyntaxCode::TrailingComma);
    return Step::Error;
  }
  if (c < 0) {
    fail_peek(SyntaxCode::EofWhileParsingValue);
    return Step::Error;
  }
  return Step::Item;
}

TextReader::Step TextReader::next_key(bool& first) {
  int c = skip_whitespace();
  if (c == '}') return Step::End;
  if (c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (c >= 0) {
    if (!first) {
      fail_peek(SyntaxCode::ExpectedObjectCommaOrEnd);
      return Step::Error;
    }
    first = false;
  } else {
    fail_peek(SyntaxCode::EofWhileParsingObject);
    return Step::Error;
  }
  if (c == '"') return Step::Item;
  if (c == '}') {
    fail_peek(SyntaxCode::TrailingComma);
  } else if (c >= 0) {
    fail_peek(SyntaxCode::KeyMustBeAString);
  } else {
    fail_peek(SyntaxCode::EofWhileParsingValue);
  }
  return Step::Error;
}

bool TextReader::parse_colon() {
  const int c = skip_whitespace();
  if (c == ':') {
    eat();
    return true;
  }
  return fail_peek(c < 0 ? SyntaxCode::EofWhileParsingObject : SyntaxCode::ExpectedColon);
}

bool TextReader::end_seq() {
  const int c = skip_whitespace();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    return fail_peek(skip_whitespace() == ']' ? SyntaxCode::TrailingComma : SyntaxCode::TrailingCharacters);
  }
  return fail_peek(c < 0 ? SyntaxCode::EofWhileParsingList : SyntaxCode::TrailingCharacters);
}

bool TextReader::end_map() {
  const int c = skip_whitespace();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_peek(SyntaxCode::TrailingComma);
  return fail_peek(c < 0 ? SyntaxCode::EofWhileParsingObject : SyntaxCode::TrailingCharacters);
}

void TextReader::close_after_error(bool map) {
  ReadError first = std::move(error_);
  if (map) {
    end_map();
  } else {
    end_seq();
  }
  error_ = std::move(first);
  failed_ = true;
  fix_position();
}

bool TextReader::end() {
  if (skip_whitespace() >= 0) return fail_peek(SyntaxCode::TrailingCharacters);
  return true;
}

// --- typed readers ---

bool read_string(TextReader& r, std::string_view expected, std::string& out) {
  const int c = r.skip_whitespace();
  if (c < 0) return r.fail_peek(SyntaxCode::EofWhileParsingValue);
  if (c != '"') return r.fail_invalid_type(expected);
  r.eat();
  return r.parse_string(out);
}

bool read_bool(TextReader& r, bool& out) {
  const int c = r.skip_whitespace();
  if (c < 0) return r.fail_peek(SyntaxCode::EofWhileParsingValue);
  if (c == 't') {
    r.eat();
    out = true;
    return r.parse_ident("rue");
  }
  if (c == 'f') {
    r.eat();
    out = false;
    return r.parse_ident("alse");
  }
  return r.fail_invalid_type("a boolean");
}

namespace {

bool read_number(TextReader& r, std::string_view expected, Number& n) {
  const int c = r.skip_whitespace();
  if (c < 0) return r.fail_peek(SyntaxCode::EofWhileParsingValue);
  if (c == '-') {
    r.eat();
    return r.parse_number(false, n);
  }
  if (is_digit(c)) return r.parse_number(true, n);
  return r.fail_invalid_type(expected);
}

bool fail_here(TextReader& r, std::string message) {
  r.fail_message(std::move(message));
  r.fix_position();
  return false;
}

}  // namespace

bool read_unsigned(TextReader& r, uint64_t max, std::string_view expected, uint64_t& out) {
  Number n;
  if (!read_number(r, expected, n)) return false;
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u > max) return fail_here(r, invalid_value(Unexpected::of_unsigned(n.u), expected));
      out = n.u;
      return true;
    case Number::Kind::I64: return fail_here(r, invalid_value(Unexpected::of_signed(n.i), expected));
    case Number::Kind::F64: return fail_here(r, invalid_type(Unexpected::of_float(n.f), expected));
  }
  return false;
}

bool read_signed(TextReader& r, int64_t min, int64_t max, std::string_view expected, int64_t& out) {
  Number n;
  if (!read_number(r, expected, n)) return false;
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u > static_cast<uint64_t>(max)) return fail_here(r, invalid_value(Unexpected::of_unsigned(n.u), expected));
      out = static_cast<int64_t>(n.u);
      return true;
    case Number::Kind::I64:
      if (n.i < min) return fail_here(r, invalid_value(Unexpected::of_signed(n.i), expected));
      out = n.i;
      return true;
    case Number::Kind::F64: return fail_here(r, invalid_type(Unexpected::of_float(n.f), expected));
  }
  return false;
}

bool read_float(TextReader& r, std::string_view expected, double& out) {
  Number n;
  if (!read_number(r, expected, n)) return false;
  switch (n.kind) {
    case Number::Kind::U64: out = static_cast<double>(n.u); break;
    case Number::Kind::I64: out = static_cast<double>(n.i); break;
    case Number::Kind::F64: out = n.f; break;
  }
  return true;
}

bool read_null(TextReader& r, bool& was_null) {
  was_null = false;
  if (r.skip_whitespace() != 'n') return true;
  r.eat();
  if (!r.parse_ident("ull")) return false;
  was_null = true;
  return true;
}

namespace {

// The variant name: a string compared exactly with the names.
bool read_variant_name(TextReader& r, const std::string_view* names, size_t count, size_t& index) {
  std::string name;
  if (!read_string(r, "variant identifier", name)) return false;
  for (size_t i = 0; i < count; ++i) {
    if (names[i] == name) {
      index = i;
      return true;
    }
  }
  return fail_here(r, unknown_variant(name, names, count));
}

}  // namespace

bool read_enum(TextReader& r, const std::string_view* names, size_t count, size_t& index) {
  const int c = r.skip_whitespace();
  if (c == '"') return read_variant_name(r, names, count, index);
  if (c < 0) return r.fail_peek(SyntaxCode::EofWhileParsingValue);
  if (c != '{') return r.fail_peek(SyntaxCode::ExpectedSomeValue);
  if (!r.enter()) return false;
  r.eat();
  if (!read_variant_name(r, names, count, index)) return false;
  if (!r.parse_colon()) return false;
  // A unit variant's value must be null.
  const int v = r.skip_whitespace();
  if (v < 0) return r.fail_peek(SyntaxCode::EofWhileParsingValue);
  if (v != 'n') return r.fail_invalid_type("unit");
  r.eat();
  if (!r.parse_ident("ull")) return false;
  r.leave();
  const int close = r.skip_whitespace();
  if (close == '}') {
    r.eat();
    return true;
  }
  return r.fail(close < 0 ? SyntaxCode::EofWhileParsingObject : SyntaxCode::ExpectedSomeValue);
}

}  // namespace kivo::json
