#include "app/lib/diagnostic_text.h"

#include "platform/text/quoted_text.h"

namespace kivo_lib {

std::string quoted(std::string_view text) { return kivo::text::escaped_quoted(text); }

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted(items[i]);
  }
  out += "]";
  return out;
}

std::string optional_quoted(const std::optional<std::string>& value) {
  return value ? "Some(" + quoted(*value) + ")" : "None";
}

std::string optional_bool(const std::optional<bool>& value) {
  if (!value) return "None";
  return *value ? "Some(true)" : "Some(false)";
}

}  // namespace kivo_lib
