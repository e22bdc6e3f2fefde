// Strict reading of the hub's JSON records: a key given twice is refused,
// fields are found by their name or an alias (unknown keys ignored), a record
// may also come as a JSON array of its values in field order, and type
// mismatches give serde-style messages ("missing field `id`", "invalid type:
// string \"x\", expected u64"). The first failure is kept; reads after it
// answer empty values.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace kivo::hub {

// Parses JSON text; only white space may follow the value; a key repeated in
// one object fails with "duplicate field `{}`", nesting deeper than
// kivo::json::kMaxNesting with "recursion limit exceeded".
Result<nlohmann::json> parse_json_strict(std::string_view text);

// "string \"abc\"", "integer `5`", "map", ... as serde names a found value.
std::string describe_json_value(const nlohmann::json& value);

struct FieldSpec {
  std::string_view name;
  std::vector<std::string_view> aliases = {};
};

class RecordReader {
 public:
  // `record` must be an object or an array of exactly fields.size() values.
  RecordReader(const nlohmann::json& record, std::string_view struct_name, std::vector<FieldSpec> fields);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  void fail(std::string message);

  // Optional fields: missing and null read as absent. Whole values kept as
  // trees (opt_any, opt_object) are refused when nested too deep.
  std::optional<std::string> opt_text(std::string_view field);
  std::optional<uint64_t> opt_u64(std::string_view field);
  std::optional<uint32_t> opt_u32(std::string_view field);
  std::optional<int64_t> opt_i64(std::string_view field);
  std::optional<bool> opt_bool(std::string_view field);
  std::optional<std::vector<std::string>> opt_texts(std::string_view field);
  std::optional<nlohmann::json> opt_any(std::string_view field);
  std::optional<nlohmann::json> opt_object(std::string_view field);

  // Required fields: missing fails with "missing field `{}`".
  std::string text(std::string_view field);
  uint64_t u64(std::string_view field);
  int64_t i64(std::string_view field);

  // The raw value of a field (nullptr when missing).
  const nlohmann::json* raw(std::string_view field);

  // A nested record or a list of them, read by `read_one`.
  template <class T>
  std::optional<T> opt_record(std::string_view field, const std::function<Result<T>(const nlohmann::json&)>& read_one) {
    const nlohmann::json* v = raw(field);
    if (!ok() || !v || v->is_null()) return std::nullopt;
    auto r = read_one(*v);
    if (!r) {
      fail(r.error());
      return std::nullopt;
    }
    return std::move(r).value();
  }

  template <class T>
  std::optional<std::vector<T>> opt_records(std::string_view field,
                                            const std::function<Result<T>(const nlohmann::json&)>& read_one) {
    const nlohmann::json* v = raw(field);
    if (!ok() || !v || v->is_null()) return std::nullopt;
    if (!v->is_array()) {
      fail("invalid type: " + describe_json_value(*v) + ", expected a sequence");
      return std::nullopt;
    }
    std::vector<T> out;
    for (const auto& item : *v) {
      auto r = read_one(item);
      if (!r) {
        fail(r.error());
        return std::nullopt;
      }
      out.push_back(std::move(r).value());
    }
    return out;
  }

 private:
  const nlohmann::json* lookup(std::string_view field);

  std::vector<FieldSpec> fields_;
  std::vector<const nlohmann::json*> values_;
  std::string error_;
};

// Type checks of single values, for readers of values outside a record.
Result<std::string> json_text(const nlohmann::json& v);
Result<uint64_t> json_u64(const nlohmann::json& v);
Result<uint32_t> json_u32(const nlohmann::json& v);
Result<int64_t> json_i64(const nlohmann::json& v);
Result<bool> json_bool(const nlohmann::json& v);

}  // namespace kivo::hub
