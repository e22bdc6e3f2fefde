#include "platform/text/console_text.h"

#include <cstdio>
#include <cstdlib>

namespace kivo::text {

void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void say_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string shortest_decimal(double value) {
  char buffer[64];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
    if (std::strtod(buffer, nullptr) == value) break;
  }
  return buffer;
}

std::string fixed_decimals(double value, int decimals) {
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string optional_quoted(const std::optional<std::string>& value) {
  return value ? "Some(\"" + *value + "\")" : "None";
}

std::string quoted_list(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", \"" : "\"") + values[i] + "\"";
  return out + "]";
}

std::string optional_quoted_list(const std::optional<std::vector<std::string>>& values) {
  return values ? "Some(" + quoted_list(*values) + ")" : "None";
}

std::string decimal_list(const std::vector<double>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + shortest_decimal(values[i]);
  return out + "]";
}

}  // namespace kivo::text
