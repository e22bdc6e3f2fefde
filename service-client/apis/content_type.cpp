#include "service-client/apis/content_type.h"

#include <cstdint>

#include "platform/text/utf8_coding.h"

namespace kivo_art::apis {

ContentType ContentType::from(std::string_view text) {
  if (text.starts_with("application") && text.find("json") != std::string_view::npos) return {Kind::Json, {}};
  if (text.starts_with("text/plain")) return {Kind::Text, {}};
  return {Kind::Unsupported, std::string(text)};
}

std::string usable_content_type(const std::optional<std::string>& header) {
  if (!header) return std::string(kOctetStream);
  for (const char ch : *header) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::string(kOctetStream);
  }
  return *header;
}

std::string charset_of(std::string_view content_type) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view param = content_type.substr(pos + 1);
    const size_t next = param.find(';');
    std::string_view item = param.substr(0, next);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos && lower(item.substr(0, eq)) == "charset") {
      std::string_view value = item.substr(eq + 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return lower(value);
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// windows-1252's 0x80..0x9F block; 0 marks an unassigned byte (kept as C1).
constexpr uint16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

std::string body_text(std::string_view body, std::string_view content_type) {
  const std::string charset = charset_of(content_type);
  // The usual labels of windows-1252 (which the web uses for ISO-8859-1 too).
  const bool single_byte = charset == "iso-8859-1" || charset == "latin1" || charset == "l1" ||
                           charset == "windows-1252" || charset == "cp1252" || charset == "us-ascii" ||
                           charset == "ascii" || charset == "iso_8859-1";
  std::string out;
  out.reserve(body.size());
  if (single_byte) {
    for (const char ch : body) {
      const auto c = static_cast<unsigned char>(ch);
      if (c >= 0x80 && c < 0xA0 && kCp1252High[c - 0x80] != 0) {
        kivo::text::append_utf8(out, kCp1252High[c - 0x80]);
      } else {
        kivo::text::append_utf8(out, c);
      }
    }
    return out;
  }
  size_t i = 0;
  while (i < body.size()) {
    const size_t n = kivo::text::utf8_sequence_length(body, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(body.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace kivo_art::apis
