// What a second launch hands the running copy, and the deep links taken
// from it. The first byte picks the input's kind:
//   0  the text of a second launch's message (second_launch_message.h);
//   1  a deep-link event payload, as the listener reads it;
//   2  the program's own arguments, NUL between them;
//   3  the launches a relaunching copy kept for the next image (their memfd's bytes).
// Checks: a message read writes back to a text that reads back the same
// launch; kept launches read write back to bytes that read back the same; the deep links of any arguments make a payload (bytes that are
// not UTF-8 replaced), which reads back the same links when each is a valid
// URL of valid UTF-8; a payload read writes back to the same links.
#include <string>
#include <vector>

#include "app/companions/deep_links.h"
#include "app/lib/second_launch_message.h"
#include "fuzz/fuzz_support.h"

namespace companions = kivo_lib::companions;

namespace {

bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    uint32_t code = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[n] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

// The links of a launch go out as a payload, as they go to the page.
void deliver(const std::vector<std::string>& arguments) {
  const std::vector<std::string> urls = companions::deep_link_urls(arguments);
  for (const std::string& url : urls) kivo_fuzz::check(url.starts_with("kivo://"), "a deep link is of our scheme");
  companions::CurrentDeepLinks current;
  current.set(urls);
  const std::string payload = current.current_json();
  kivo_fuzz::check(payload == companions::urls_json(urls), "the current links are the payload");
  kivo_fuzz::check(valid_utf8(payload), "a payload is UTF-8");
  bool readable = true;
  for (const std::string& url : urls) readable = readable && valid_utf8(url) && companions::valid_url(url);
  const auto back = companions::deep_link_payload_urls(payload);
  if (readable) kivo_fuzz::check(back && *back == urls, "the links read back from their payload");
  kivo_fuzz::check(companions::deep_link_line(payload).has_value() == back.has_value(),
                   "a payload read gets its line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input = kivo_fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      const auto launch = kivo_lib::read_second_launch(input);
      if (!launch) return 0;
      const auto again = kivo_lib::read_second_launch(kivo_lib::second_launch_text(*launch));
      kivo_fuzz::check(again && again->arguments == launch->arguments &&
                           again->working_directory == launch->working_directory,
                       "a launch read writes back to the same launch");
      deliver(launch->arguments);
      break;
    }
    case 1: {
      const auto urls = companions::deep_link_payload_urls(input);
      if (!urls) return 0;
      for (const std::string& url : *urls) kivo_fuzz::check(companions::valid_url(url), "a link read is a URL");
      const auto back = companions::deep_link_payload_urls(companions::urls_json(*urls));
      kivo_fuzz::check(back && *back == *urls, "a payload read writes back to the same links");
      break;
    }
    case 3: {
      const auto held = kivo_lib::read_held_launches(input);
      if (!held) return 0;
      kivo_fuzz::check(held->size() <= kivo_lib::kMostHeldLaunches, "no more launches than are kept");
      const auto again = kivo_lib::read_held_launches(kivo_lib::held_launches_text(*held));
      kivo_fuzz::check(again && again->size() == held->size(), "kept launches write back to the same count");
      for (size_t i = 0; again && i < held->size(); ++i) {
        kivo_fuzz::check((*again)[i].arguments == (*held)[i].arguments &&
                             (*again)[i].working_directory == (*held)[i].working_directory,
                         "kept launches write back to the same launches");
      }
      break;
    }
    default: {
      std::vector<std::string> arguments;
      for (std::string_view rest = input;;) {
        const size_t nul = rest.find('\0');
        arguments.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
      }
      deliver(arguments);
      break;
    }
  }
  return 0;
}
