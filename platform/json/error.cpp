#include "platform/json/error.h"

#include "platform/json/format.h"
#include "platform/json/nesting_limit.h"

namespace kivo::json {

std::string_view message_of(SyntaxCode code) {
  switch (code) {
    case SyntaxCode::EofWhileParsingList: return "EOF while parsing a list";
    case SyntaxCode::EofWhileParsingObject: return "EOF while parsing an object";
    case SyntaxCode::EofWhileParsingString: return "EOF while parsing a string";
    case SyntaxCode::EofWhileParsingValue: return "EOF while parsing a value";
    case SyntaxCode::ExpectedColon: return "expected `:`";
    case SyntaxCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case SyntaxCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case SyntaxCode::ExpectedSomeIdent: return "expected ident";
    case SyntaxCode::ExpectedSomeValue: return "expected value";
    case SyntaxCode::InvalidEscape: return "invalid escape";
    case SyntaxCode::InvalidNumber: return "invalid number";
    case SyntaxCode::NumberOutOfRange: return "number out of range";
    case SyntaxCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case SyntaxCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxCode::KeyMustBeAString: return "key must be a string";
    case SyntaxCode::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case SyntaxCode::TrailingComma: return "trailing comma";
    case SyntaxCode::TrailingCharacters: return "trailing characters";
    case SyntaxCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case SyntaxCode::RecursionLimitExceeded: return kNestingMessage;
  }
  return "";
}

std::string ReadError::text() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Unexpected Unexpected::of_bool(bool v) {
  Unexpected u;
  u.kind = Kind::Bool;
  u.boolean = v;
  return u;
}

Unexpected Unexpected::of_unsigned(uint64_t v) {
  Unexpected u;
  u.kind = Kind::Unsigned;
  u.unsigned_value = v;
  return u;
}

Unexpected Unexpected::of_signed(int64_t v) {
  Unexpected u;
  u.kind = Kind::Signed;
  u.signed_value = v;
  return u;
}

Unexpected Unexpected::of_float(double v) {
  Unexpected u;
  u.kind = Kind::Float;
  u.float_value = v;
  return u;
}

Unexpected Unexpected::of_str(std::string_view v) {
  Unexpected u;
  u.kind = Kind::Str;
  u.text = std::string(v);
  return u;
}

Unexpected Unexpected::seq() {
  Unexpected u;
  u.kind = Kind::Seq;
  return u;
}

Unexpected Unexpected::map() {
  Unexpected u;
  u.kind = Kind::Map;
  return u;
}

std::string Unexpected::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return "integer `" + std::to_string(unsigned_value) + "`";
    case Kind::Signed: return "integer `" + std::to_string(signed_value) + "`";
    case Kind::Float: return "floating point `" + format_f64(float_value) + "`";
    case Kind::Str: return "string " + debug_quoted(text);
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
  }
  return "";
}

std::string invalid_type(const Unexpected& found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found.describe();
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(const Unexpected& found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += found.describe();
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_length(size_t length, std::string_view expected) {
  std::string out = "invalid length ";
  out += std::to_string(length);
  out += ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view name) {
  std::string out = "missing field `";
  out += name;
  out += '`';
  return out;
}

std::string duplicate_field(std::string_view name) {
  std::string out = "duplicate field `";
  out += name;
  out += '`';
  return out;
}

std::string unknown_variant(std::string_view found, const std::string_view* names, size_t count) {
  std::string out = "unknown variant `";
  out += found;
  if (count == 0) {
    out += "`, there are no variants";
    return out;
  }
  out += "`, expected ";
  if (count == 1) {
    out += '`';
    out += names[0];
    out += '`';
  } else if (count == 2) {
    out += '`';
    out += names[0];
    out += "` or `";
    out += names[1];
    out += '`';
  } else {
    out += "one of ";
    for (size_t i = 0; i < count; ++i) {
      if (i) out += ", ";
      out += '`';
      out += names[i];
      out += '`';
    }
  }
  return out;
}

}  // namespace kivo::json
