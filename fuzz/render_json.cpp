// The render record's JSON forms: the strict text reader, the tolerant reader
// of embedded metadata and the value-tree reader; every record read writes
// back to text and to a tree that read back the same record.
#include <nlohmann/json.hpp>

#include "core/entities/queue.h"
#include "fuzz/fuzz_support.h"
#include "platform/json/value.h"

using kivo_core::entities::RenderModelV3;

namespace {

void check_round_trips(const RenderModelV3& record) {
  auto from_text = RenderModelV3::from_json_text(record.to_json_text());
  kivo_fuzz::check(from_text.ok(), "the written text reads back");
  kivo_fuzz::check(from_text->same_as(record), "the written text reads back the same record");
  auto from_tree = RenderModelV3::from_value(record.to_value());
  kivo_fuzz::check(from_tree.ok(), "the written tree reads back");
  kivo_fuzz::check(from_tree->same_as(record), "the written tree reads back the same record");
  kivo_fuzz::check(RenderModelV3::list_to_json_text({record}) == "[" + record.to_json_text() + "]",
                   "a list writes its records");
  (void)record.debug_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivo_fuzz::as_text(data, size);
  if (auto strict = RenderModelV3::from_json_text(text); strict.ok()) check_round_trips(*strict);
  if (auto tolerant = RenderModelV3::from_json(text); tolerant.ok()) check_round_trips(*tolerant);
  if (auto tree = kivo::json::parse_value(text); tree.ok()) {
    if (auto record = RenderModelV3::from_value(*tree); record.ok()) check_round_trips(*record);
  }
  return 0;
}
