#include "core/entities/debug_text.h"

#include "platform/text/quoted_text.h"

#include <charconv>
#include <cmath>

namespace kivo_core::entities::debug_text {

std::string quoted(std::string_view text) { return kivo::text::escaped_quoted(text); }

namespace {
template <class F>
std::string shortest(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string f64(double v) { return shortest(v); }
std::string f32(float v) { return shortest(v); }

}  // namespace kivo_core::entities::debug_text
