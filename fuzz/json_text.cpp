// The JSON text reader: a value tree from any bytes, the skipping reader
// refusing what parsing refuses (but for what it does not decode: numbers out
// of range and surrogate escapes) and giving the same error for bad UTF-8,
// and parse -> write -> parse giving the same tree.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "platform/json/text_reader.h"
#include "platform/json/value.h"

namespace {

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Errors only a decoding reader can meet.
bool needs_decoding(const std::string& error) {
  return starts_with(error, "number out of range") || starts_with(error, "lone leading surrogate in hex escape") ||
         starts_with(error, "unexpected end of hex escape");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivo_fuzz::as_text(data, size);

  auto tree = kivo::json::parse_value(text);

  kivo::json::TextReader skipper(text);
  const bool skipped = skipper.skip_value() && skipper.end();
  kivo_fuzz::check(skipped || !tree.ok(), "skip_value passes over what parse_value reads");
  kivo_fuzz::check(!skipped || tree.ok() || needs_decoding(tree.error()),
                   "skip_value refuses what parse_value refuses");
  if (!tree.ok() && starts_with(tree.error(), "invalid unicode code point")) {
    kivo_fuzz::check(!skipped && skipper.error().text() == tree.error(),
                     "skip_value refuses bad UTF-8 with parse_value's error");
  }

  if (!tree.ok()) return 0;
  const std::string written = tree->dump();
  auto again = kivo::json::parse_value(written);
  kivo_fuzz::check(again.ok(), "the written tree reads back");
  kivo_fuzz::check(*again == *tree, "the written tree reads back the same");
  return 0;
}
