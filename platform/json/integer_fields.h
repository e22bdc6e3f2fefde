// Integer fields of a model's config.json read through nlohmann: its
// conversion of a float into an integer is a plain cast, undefined for a
// value outside the integer's range. require_int64_fields refuses such a
// value before any field is read; integral floats within range ("4096.0")
// still read as before.
#pragma once

#include <initializer_list>

#include <nlohmann/json.hpp>

namespace kivo::json {

// Throws std::out_of_range naming the key when the value under one of
// `keys` (a number, or an array of them) is a float outside int64's range.
void require_int64_fields(const nlohmann::json& object, std::initializer_list<const char*> keys);

// Reads object[key] into field when the key is there and not null, and
// leaves field's default otherwise; a value of another type throws as
// nlohmann's get_to does.
template <class T>
void read_present(const nlohmann::json& object, const char* key, T& field) {
  if (object.contains(key) && !object[key].is_null()) object.at(key).get_to(field);
}

}  // namespace kivo::json
