// TextReader: a strict single-pass pull reader over JSON bytes. It follows a
// widely used reference reader closely enough to give the same messages and
// positions: an error caused by a consumed byte reports the bytes consumed so
// far, one caused by a byte only looked at reports that byte's column, and
// record-level errors (missing or duplicate field, wrong length) are placed
// by the record reader once it has closed the container. Nesting deeper than
// kMaxNesting arrays/objects (skipped values included) fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/error.h"
#include "platform/json/nesting_limit.h"

namespace kivo::json {

// A JSON number as read: unsigned, negative or float.
struct Number {
  enum class Kind : uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;
  Unexpected unexpected() const;
};

class TextReader {
 public:
  // The reader keeps a view of the text: the text must outlive it.
  explicit TextReader(std::string_view text) : data_(text.data()), size_(text.size()) {}
  explicit TextReader(const char* text) : TextReader(std::string_view(text)) {}
  explicit TextReader(std::string&&) = delete;

  // --- bytes ---
  int peek() const { return index_ < size_ ? static_cast<unsigned char>(data_[index_]) : -1; }
  void eat() { ++index_; }
  int next() { return index_ < size_ ? static_cast<unsigned char>(data_[index_++]) : -1; }
  // Skips blanks, tabs, line feeds and carriage returns; returns the next
  // byte without consuming it, or -1 at the end.
  int skip_whitespace();
  size_t offset() const { return index_; }

  // --- errors; each returns false so callers can `return r.fail(...)` ---
  bool fail(SyntaxCode code);       // at the bytes consumed so far
  bool fail_peek(SyntaxCode code);  // at the byte looked at
  bool fail_message(std::string message);  // not yet positioned
  // Gives a not-yet-positioned error the current position.
  void fix_position();
  bool failed() const { return failed_; }
  const ReadError& error() const { return error_; }
  ReadError take_error() { return std::move(error_); }

  // --- scalars ---
  // The rest of true/false/null after its first letter was consumed.
  bool parse_ident(std::string_view rest);
  // A number whose sign (if any) was consumed: integer-valued literals give
  // U64 (or I64 when negative), others F64.
  bool parse_number(bool positive, Number& out);
  // A string whose opening quote was consumed; escapes decoded, UTF-8
  // checked (ill-formed UTF-8 fails at the closing quote).
  bool parse_string(std::string& out);
  // The same string passed over: UTF-8 checked as parse_string checks it,
  // escapes checked for syntax only.
  bool skip_string();
  // Any value, checked and discarded. It refuses what parsing refuses except
  // numbers out of range and lone surrogate escapes, which it does not decode.
  bool skip_value();

  // Fails with "invalid type: <found>, expected <expected>" describing the
  // value at the current place (consuming a scalar), or "expected value".
  bool fail_invalid_type(std::string_view expected);

  // --- containers ---
  // Enters one nesting level before consuming '[' or '{'.
  bool enter();
  void leave() { ++remaining_depth_; }
  enum class Step : uint8_t { Item, End, Error };
  // Before each element of an array: Item (the reader stands on it), End
  // (']' seen, not consumed) or Error.
  Step next_element(bool& first);
  // Before each entry of an object: Item (the reader stands on the key's
  // opening quote), End ('}' seen, not consumed) or Error.
  Step next_key(bool& first);
  bool parse_colon();
  bool end_seq();
  bool end_map();
  // After a container whose reading failed: consume its closing as the
  // reference reader does, keeping the first error, then position it.
  void close_after_error(bool map);
  // Only white space may follow.
  bool end();

 private:
  bool skip_number();
  // Passes the text of a string up to a quote, backslash, control byte or
  // the end; sets `ill_formed` on UTF-8 that is not well formed. Escapes
  // decode to whole characters, so checking the raw text refuses exactly the
  // strings whose decoded text is not UTF-8.
  void scan_string_text(bool& ill_formed);
  bool decode_hex_escape(uint16_t& out);
  void position_at(size_t index, ReadError& e) const;

  const char* data_;
  size_t size_;
  size_t index_ = 0;
  int remaining_depth_ = kMaxNesting + 1;
  bool failed_ = false;
  ReadError error_;
};

// --- typed readers (one per kind of value) ---

// JSON string; otherwise "invalid type: ..., expected <expected>".
bool read_string(TextReader& r, std::string_view expected, std::string& out);
bool read_bool(TextReader& r, bool& out);
// Integer in [0, max]; a negative or too large integer fails with
// "invalid value", a float with "invalid type".
bool read_unsigned(TextReader& r, uint64_t max, std::string_view expected, uint64_t& out);
// Integer in [min, max].
bool read_signed(TextReader& r, int64_t min, int64_t max, std::string_view expected, int64_t& out);
// Any number.
bool read_float(TextReader& r, std::string_view expected, double& out);
// Consumes a null if one stands next; tells whether it did.
bool read_null(TextReader& r, bool& was_null);
// An enumeration: a variant name as a string, or an object with one entry
// whose key is the name and whose value is null.
bool read_enum(TextReader& r, const std::string_view* names, size_t count, size_t& index);

}  // namespace kivo::json
