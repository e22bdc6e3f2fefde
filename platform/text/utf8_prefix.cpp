#include "platform/text/utf8_prefix.h"

#include <utility>

namespace kivo::text {

std::string utf8_prefix(std::string text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  // Step back over continuation bytes so the cut falls between characters.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::string trimmed_prompt(std::string prompt, size_t max_bytes) {
  prompt = utf8_prefix(std::move(prompt), max_bytes);
  if (!prompt.empty() && prompt.back() == ' ') prompt.pop_back();
  if (!prompt.empty() && prompt.back() == ',') prompt.pop_back();
  return prompt;
}

}  // namespace kivo::text
