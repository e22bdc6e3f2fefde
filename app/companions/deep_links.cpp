#include "app/companions/deep_links.h"

#include <nlohmann/json.hpp>

#include "app/lib/diagnostic_text.h"
#include "platform/json/bounded_parse.h"

namespace kivo_lib::companions {

std::vector<std::string> deep_link_urls(const std::vector<std::string>& arguments) {
  std::vector<std::string> urls;
  for (const std::string& argument : arguments) {
    if (argument.rfind(kDeepLinkPrefix, 0) == 0) urls.push_back(argument);
  }
  return urls;
}

bool valid_url(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(text[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> deep_link_payload_urls(std::string_view payload_json) {
  const auto value = kivo::json::parse_bounded_or_discarded(payload_json);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& element : value) {
    if (!element.is_string() || !valid_url(element.get_ref<const std::string&>())) return std::nullopt;
    urls.push_back(element.get<std::string>());
  }
  return urls;
}

std::optional<std::string> deep_link_line(std::string_view payload_json) {
  auto urls = deep_link_payload_urls(payload_json);
  if (!urls) return std::nullopt;
  return "deep link URLs: " + quoted_list(*urls);
}

// The program's own arguments may hold any bytes.
std::string urls_json(const std::vector<std::string>& urls) {
  return nlohmann::json(urls).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void CurrentDeepLinks::set(std::vector<std::string> urls) {
  std::lock_guard lock(mu_);
  urls_ = std::move(urls);
}

std::string CurrentDeepLinks::current_json() const {
  std::lock_guard lock(mu_);
  return urls_ ? urls_json(*urls_) : "null";
}

}  // namespace kivo_lib::companions
