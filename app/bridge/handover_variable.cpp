#include "app/bridge/handover_variable.h"

#include <charconv>
#include <cstdlib>
#include <utility>

namespace kivo_lib::bridge {

void HandoverVariable::claim() {
  std::lock_guard lock(mu_);
  if (const char* named = std::getenv(name_)) {
    value_ = named;
    ::unsetenv(name_);
  }
}

std::string HandoverVariable::take() {
  claim();
  std::lock_guard lock(mu_);
  return std::exchange(value_, std::nullopt).value_or("");
}

std::optional<int> handed_descriptor(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 3) return std::nullopt;
  return value;
}

}  // namespace kivo_lib::bridge
