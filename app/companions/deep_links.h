// Deep links of the "kivo" scheme: the URLs the program was opened with (or
// that a second launch handed over) are the current list the interface asks
// for, and each new batch is pushed to the interface as the event
// "deep-link://new-url" with a JSON array of the URL texts.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_lib::companions {

inline constexpr std::string_view kDeepLinkPrefix = "kivo://";
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// The arguments that begin with "kivo://" (exact case), in order.
std::vector<std::string> deep_link_urls(const std::vector<std::string>& arguments);

// A URL as the listener accepts it: a scheme (letter, then letters, digits,
// "+", "-", "."), ":", and no white space or control characters.
bool valid_url(std::string_view text);

// The URLs of an event payload: a JSON array whose every element is a valid
// URL; nothing for anything else.
std::optional<std::vector<std::string>> deep_link_payload_urls(std::string_view payload_json);

// The listener's line for a payload, "deep link URLs: [...]", or nothing
// when the payload is not a JSON array of URLs.
std::optional<std::string> deep_link_line(std::string_view payload_json);

// JSON array text of the URLs (bytes that are not UTF-8 become U+FFFD).
std::string urls_json(const std::vector<std::string>& urls);

// The most recent list ("plugin:deep-link|get_current").
class CurrentDeepLinks {
 public:
  void set(std::vector<std::string> urls);
  // JSON: the array, or null while no link has come.
  std::string current_json() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::vector<std::string>> urls_;
};

}  // namespace kivo_lib::companions
