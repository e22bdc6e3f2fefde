// The JSON text reader: a value tree from any bytes, the skipping reader
// passing over whatever reads as a tree (it checks less: like the reference
// reader it leaves the UTF-8 of skipped strings unchecked), and parse ->
// write -> parse giving the same tree.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "platform/json/text_reader.h"
#include "platform/json/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivo_fuzz::as_text(data, size);

  auto tree = kivo::json::parse_value(text);

  kivo::json::TextReader skipper(text);
  const bool skipped = skipper.skip_value() && skipper.end();
  kivo_fuzz::check(skipped || !tree.ok(), "skip_value passes over what parse_value reads");

  if (!tree.ok()) return 0;
  const std::string written = tree->dump();
  auto again = kivo::json::parse_value(written);
  kivo_fuzz::check(again.ok(), "the written tree reads back");
  kivo_fuzz::check(*again == *tree, "the written tree reads back the same");
  return 0;
}
