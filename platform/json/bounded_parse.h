// nlohmann's JSON parser with the shared nesting bound (nesting_limit.h), for
// every place that parses outside bytes into an nlohmann tree, and an
// iterative depth check for trees that come from elsewhere.
#pragma once

#include <iosfwd>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/nesting_limit.h"
#include "platform/result.h"

namespace kivo::json {

// Thrown by check_nesting out of an nlohmann parser callback.
struct NestingTooDeep : std::runtime_error {
  NestingTooDeep() : std::runtime_error(std::string(kNestingMessage)) {}
};

// For nlohmann parser callbacks (depth as the parser passes it): throws
// NestingTooDeep when an array or object opens beyond kMaxNesting.
void check_nesting(int depth, nlohmann::json::parse_event_t event);

// nlohmann's own grammar and values with the bound. Errors are nlohmann's
// message without its "[json.exception...] " prefix, or kNestingMessage.
kivo::Result<nlohmann::json> parse_bounded(std::string_view text);
kivo::Result<nlohmann::json> parse_bounded(std::istream& in);

// The same for callers written against json::parse(text, nullptr, false):
// any failure answers a discarded value.
nlohmann::json parse_bounded_or_discarded(std::string_view text);

// The nesting depth of a tree (0 for a scalar, 1 for "[]"), found without
// recursion; counting stops once it exceeds `stop_after`.
int nesting_depth(const nlohmann::json& value, int stop_after = kMaxNesting);
inline bool within_nesting_limit(const nlohmann::json& value) { return nesting_depth(value) <= kMaxNesting; }

}  // namespace kivo::json
