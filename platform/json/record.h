// Records described by a field table. One table per record type gives its
// JSON text writer, its strict text reader (object and array form, a
// repeated key fails, unknown keys are skipped, required fields reported
// missing after the closing brace), its value-tree reader and writer.
//
//   const RecordTable& lora_table() {
//     static const FieldEntry fields[] = {
//         field<&LoraRepo::repo, Text>("repo"),
//         field<&LoraRepo::files, List<Text>>("files"),
//         field<&LoraRepo::strength, F32>("strength"),
//     };
//     static const RecordTable table("LoraRepo", fields, AbsentFields::WriteNull);
//     return table;
//   }
//   using LoraCodec = Rec<LoraRepo, lora_table>;
//
// A codec is a struct with `Value` and the static functions read_text,
// read_node, write_text, write_node and absent; the ones below cover text,
// booleans, integers, floats, enumerations, lists, optionals, nested records
// and strings parsed into another type (timestamps).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/json/format.h"
#include "platform/json/text_reader.h"
#include "platform/json/value.h"
#include "platform/result.h"

namespace kivo::json {

// What a missing key (or a missing trailing element of the array form) does.
enum class Presence : uint8_t {
  Required,   // "missing field `x`" / "invalid length"
  Optional,   // key missing: absent; array element missing: "invalid length"
  Defaulted,  // key or element missing: the value type's default (T{})
};

// How the writers treat absent optional fields.
enum class AbsentFields : uint8_t { WriteNull, LeaveOut };

struct FieldEntry {
  std::string_view name;
  Presence presence;
  bool (*read_text)(TextReader& r, void* record);
  bool (*read_node)(const nlohmann::json& node, bool take, void* record, std::string& error);
  void (*write_text)(std::string& out, const void* record);
  void (*write_node)(nlohmann::json& node, const void* record);
  bool (*absent)(const void* record);
  void (*set_missing)(void* record);
};

class RecordTable {
 public:
  RecordTable(std::string_view name, std::span<const FieldEntry> fields, AbsentFields absent_fields);

  std::string_view name() const { return name_; }
  std::span<const FieldEntry> fields() const { return fields_; }
  AbsentFields absent_fields() const { return absent_fields_; }
  // "struct X" and "struct X with N elements" ("1 element").
  const std::string& expecting() const { return expecting_; }
  const std::string& expecting_length() const { return expecting_length_; }
  // Field index of a key (exact, case-sensitive), or -1.
  int index_of(std::string_view key) const;

 private:
  std::string_view name_;
  std::span<const FieldEntry> fields_;
  AbsentFields absent_fields_;
  std::string expecting_;
  std::string expecting_length_;
  std::vector<std::pair<std::string_view, int>> sorted_keys_;
};

// The record engine; `record` points at the record type the table describes.
bool read_record_text(TextReader& r, const RecordTable& table, void* record);
bool read_record_node(const nlohmann::json& node, bool take, const RecordTable& table, void* record,
                      std::string& error);
void write_record_text(std::string& out, const RecordTable& table, const void* record);
void write_record_node(nlohmann::json& node, const RecordTable& table, const void* record);

// ---------------------------------------------------------------- codecs ---

struct Text {
  using Value = std::string;
  static bool read_text(TextReader& r, Value& v) { return read_string(r, "a string", v); }
  static bool read_node(const nlohmann::json& n, bool take, Value& v, std::string& e) {
    return node_string(n, "a string", take, v, e);
  }
  static void write_text(std::string& out, const Value& v) { append_string(out, v); }
  static void write_node(nlohmann::json& n, const Value& v) { set_string(n, v); }
  static bool absent(const Value&) { return false; }
};

struct Bool {
  using Value = bool;
  static bool read_text(TextReader& r, Value& v) { return read_bool(r, v); }
  static bool read_node(const nlohmann::json& n, bool, Value& v, std::string& e) { return node_bool(n, v, e); }
  static void write_text(std::string& out, Value v) { append_bool(out, v); }
  static void write_node(nlohmann::json& n, Value v) { set_bool(n, v); }
  static bool absent(Value) { return false; }
};

// Integers; `Name` is the type word of the messages ("u64", "usize", "i32").
template <class T, const char* Name>
struct Integer {
  using Value = T;
  static bool read_text(TextReader& r, Value& v) {
    if constexpr (std::is_unsigned_v<T>) {
      uint64_t u;
      if (!read_unsigned(r, std::numeric_limits<T>::max(), Name, u)) return false;
      v = static_cast<T>(u);
    } else {
      int64_t s;
      if (!read_signed(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), Name, s)) return false;
      v = static_cast<T>(s);
    }
    return true;
  }
  static bool read_node(const nlohmann::json& n, bool, Value& v, std::string& e) {
    if constexpr (std::is_unsigned_v<T>) {
      uint64_t u;
      if (!node_unsigned(n, std::numeric_limits<T>::max(), Name, u, e)) return false;
      v = static_cast<T>(u);
    } else {
      int64_t s;
      if (!node_signed(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), Name, s, e)) return false;
      v = static_cast<T>(s);
    }
    return true;
  }
  static void write_text(std::string& out, Value v) {
    if constexpr (std::is_unsigned_v<T>) {
      append_u64(out, v);
    } else {
      append_i64(out, v);
    }
  }
  static void write_node(nlohmann::json& n, Value v) {
    if constexpr (std::is_unsigned_v<T>) {
      set_unsigned(n, v);
    } else {
      set_signed(n, v);
    }
  }
  static bool absent(Value) { return false; }
};

inline constexpr char kU8Name[] = "u8";
inline constexpr char kU32Name[] = "u32";
inline constexpr char kU64Name[] = "u64";
inline constexpr char kUsizeName[] = "usize";
inline constexpr char kI32Name[] = "i32";
inline constexpr char kI64Name[] = "i64";
using U8 = Integer<uint8_t, kU8Name>;
using U32 = Integer<uint32_t, kU32Name>;
using U64 = Integer<uint64_t, kU64Name>;
using Usize = Integer<uint64_t, kUsizeName>;  // a 64-bit count named "usize"
using I32 = Integer<int32_t, kI32Name>;
using I64 = Integer<int64_t, kI64Name>;

struct F64 {
  using Value = double;
  static bool read_text(TextReader& r, Value& v) { return read_float(r, "f64", v); }
  static bool read_node(const nlohmann::json& n, bool, Value& v, std::string& e) { return node_float(n, "f64", v, e); }
  static void write_text(std::string& out, Value v) { append_f64(out, v); }
  static void write_node(nlohmann::json& n, Value v) { set_float(n, v); }
  static bool absent(Value) { return false; }
};

// Single precision; in value trees held as the double equal to the single.
// A number beyond its range is refused as an integer out of range is: as an
// infinity it would be written as null and not read back.
struct F32 {
  using Value = float;
  static bool read_text(TextReader& r, Value& v) {
    double d;
    if (!read_float(r, "f32", d)) return false;
    if (!narrow(d, v)) {
      r.fail_message(invalid_value(Unexpected::of_float(d), "f32"));
      r.fix_position();
      return false;
    }
    return true;
  }
  static bool read_node(const nlohmann::json& n, bool, Value& v, std::string& e) {
    double d;
    if (!node_float(n, "f32", d, e)) return false;
    if (!narrow(d, v)) {
      e = invalid_value(Unexpected::of_float(d), "f32");
      return false;
    }
    return true;
  }
  static bool narrow(double d, Value& v) {
    v = static_cast<float>(d);
    return !std::isinf(v) || std::isinf(d);
  }
  static void write_text(std::string& out, Value v) { append_f32(out, v); }
  static void write_node(nlohmann::json& n, Value v) { set_float(n, static_cast<double>(v)); }
  static bool absent(Value) { return false; }
};

// The wire strings of an enumeration in declaration order; variant i is the
// enumerator whose underlying value is i.
struct EnumNames {
  const std::string_view* names;
  size_t count;
};

template <class E, const EnumNames& Names>
struct Enum {
  using Value = E;
  static bool read_text(TextReader& r, Value& v) {
    size_t i;
    if (!read_enum(r, Names.names, Names.count, i)) return false;
    v = static_cast<E>(i);
    return true;
  }
  static bool read_node(const nlohmann::json& n, bool, Value& v, std::string& e) {
    size_t i;
    if (!node_enum(n, Names.names, Names.count, i, e)) return false;
    v = static_cast<E>(i);
    return true;
  }
  static std::string_view name_of(Value v) {
    const auto i = static_cast<size_t>(v);
    return i < Names.count ? Names.names[i] : std::string_view();
  }
  static void write_text(std::string& out, Value v) { append_string(out, name_of(v)); }
  static void write_node(nlohmann::json& n, Value v) { set_string(n, name_of(v)); }
  static bool absent(Value) { return false; }
};

// null reads as absent; absent writes as null.
template <class C>
struct Opt {
  using Value = std::optional<typename C::Value>;
  static bool read_text(TextReader& r, Value& v) {
    bool was_null;
    if (!read_null(r, was_null)) return false;
    if (was_null) {
      v.reset();
      return true;
    }
    typename C::Value inner{};
    if (!C::read_text(r, inner)) return false;
    v = std::move(inner);
    return true;
  }
  static bool read_node(const nlohmann::json& n, bool take, Value& v, std::string& e) {
    if (is_null_node(n)) {
      v.reset();
      return true;
    }
    typename C::Value inner{};
    if (!C::read_node(n, take, inner, e)) return false;
    v = std::move(inner);
    return true;
  }
  static void write_text(std::string& out, const Value& v) {
    if (v) {
      C::write_text(out, *v);
    } else {
      out += "null";
    }
  }
  static void write_node(nlohmann::json& n, const Value& v) {
    if (v) {
      C::write_node(n, *v);
    } else {
      set_null(n);
    }
  }
  static bool absent(const Value& v) { return !v.has_value(); }
};

template <class C>
struct List {
  using Value = std::vector<typename C::Value>;
  static bool read_text(TextReader& r, Value& v) {
    v.clear();
    const int c = r.skip_whitespace();
    if (c < 0) return r.fail_peek(SyntaxCode::EofWhileParsingValue);
    if (c != '[') return r.fail_invalid_type("a sequence");
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    for (;;) {
      const auto step = r.next_element(first);
      if (step == TextReader::Step::End) break;
      if (step == TextReader::Step::Error) return false;
      typename C::Value element{};
      if (!C::read_text(r, element)) return false;
      v.push_back(std::move(element));
    }
    r.leave();
    return r.end_seq();
  }
  static bool read_node(const nlohmann::json& n, bool take, Value& v, std::string& e) {
    v.clear();
    if (!is_array_node(n)) {
      e = invalid_type(describe(n), "a sequence");
      return false;
    }
    const size_t size = node_size(n);
    v.reserve(size);
    for (size_t i = 0; i < size; ++i) {
      typename C::Value element{};
      if (!C::read_node(element_at(n, i), take, element, e)) return false;
      v.push_back(std::move(element));
    }
    return true;
  }
  static void write_text(std::string& out, const Value& v) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      C::write_text(out, v[i]);
    }
    out.push_back(']');
  }
  static void write_node(nlohmann::json& n, const Value& v) {
    make_empty_array(n);
    for (const auto& element : v) C::write_node(append_element(n), element);
  }
  static bool absent(const Value&) { return false; }
};

template <class R, const RecordTable& (*Table)()>
struct Rec {
  using Value = R;
  static bool read_text(TextReader& r, Value& v) { return read_record_text(r, Table(), &v); }
  static bool read_node(const nlohmann::json& n, bool take, Value& v, std::string& e) {
    return read_record_node(n, take, Table(), &v, e);
  }
  static void write_text(std::string& out, const Value& v) { write_record_text(out, Table(), &v); }
  static void write_node(nlohmann::json& n, const Value& v) { write_record_node(n, Table(), &v); }
  static bool absent(const Value&) { return false; }
};

// A JSON string parsed into T. Traits provide `expecting` (the wording of
// the invalid-type message), `parse(std::string_view, T&, std::string&
// error)` and `format(const T&) -> std::string`.
template <class T, class Traits>
struct ParsedString {
  using Value = T;
  static bool read_text(TextReader& r, Value& v) {
    std::string s;
    if (!read_string(r, Traits::expecting, s)) return false;
    std::string error;
    if (Traits::parse(s, v, error)) return true;
    r.fail_message(std::move(error));
    r.fix_position();
    return false;
  }
  static bool read_node(const nlohmann::json& n, bool, Value& v, std::string& e) {
    std::string s;
    if (!node_string(n, Traits::expecting, false, s, e)) return false;
    return Traits::parse(s, v, e);
  }
  static void write_text(std::string& out, const Value& v) { append_string(out, Traits::format(v)); }
  static void write_node(nlohmann::json& n, const Value& v) { set_string(n, Traits::format(v)); }
  static bool absent(const Value&) { return false; }
};

// ------------------------------------------------------------ field table ---

namespace detail {
template <class M>
struct MemberTraits;
template <class C, class T>
struct MemberTraits<T C::*> {
  using Class = C;
  using Type = T;
};
}  // namespace detail

template <auto Member, class Codec>
constexpr FieldEntry field(std::string_view name, Presence presence = Presence::Required) {
  using R = typename detail::MemberTraits<decltype(Member)>::Class;
  using T = typename detail::MemberTraits<decltype(Member)>::Type;
  static_assert(std::is_same_v<T, typename Codec::Value>, "codec does not match the member type");
  return FieldEntry{
      name,
      presence,
      [](TextReader& r, void* rec) { return Codec::read_text(r, static_cast<R*>(rec)->*Member); },
      [](const nlohmann::json& n, bool take, void* rec, std::string& e) {
        return Codec::read_node(n, take, static_cast<R*>(rec)->*Member, e);
      },
      [](std::string& out, const void* rec) { Codec::write_text(out, static_cast<const R*>(rec)->*Member); },
      [](nlohmann::json& n, const void* rec) { Codec::write_node(n, static_cast<const R*>(rec)->*Member); },
      [](const void* rec) { return Codec::absent(static_cast<const R*>(rec)->*Member); },
      [](void* rec) { static_cast<R*>(rec)->*Member = T{}; },
  };
}

// ------------------------------------------------------------- top level ---

// One whole JSON text read with codec C; only white space may follow. The
// error text ends with " at line L column C".
template <class C>
kivo::Result<typename C::Value> read_text(std::string_view text) {
  TextReader r(text);
  typename C::Value v{};
  if (!C::read_text(r, v) || !r.end()) return kivo::make_error(r.error().text());
  return v;
}

// A value tree read with codec C; the error text has no position. With
// `take` the reader may move strings out of the tree.
template <class C>
kivo::Result<typename C::Value> read_node(const nlohmann::json& node, bool take = false) {
  typename C::Value v{};
  std::string error;
  if (!C::read_node(node, take, v, error)) return kivo::make_error(std::move(error));
  return v;
}

template <class C>
std::string write_text(const typename C::Value& v) {
  std::string out;
  C::write_text(out, v);
  return out;
}

}  // namespace kivo::json
