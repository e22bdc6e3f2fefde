// The render record's stored binary form (the queue table's rows): any bytes
// decode or fail, and a decoded record encodes to bytes that decode to the
// same record and encode to the same bytes; the status read alone agrees
// with a whole read.
#include "core/entities/queue.h"
#include "fuzz/fuzz_support.h"

using kivo_core::entities::RenderModelV3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = kivo_fuzz::as_text(data, size);
  const auto status = RenderModelV3::status_in_bincode(text);
  auto record = RenderModelV3::from_bincode(text);
  if (!record.ok()) return 0;
  kivo_fuzz::check(status == std::optional<std::string_view>(record->status), "the status read alone agrees");
  const std::string bytes = record->to_bincode();
  auto again = RenderModelV3::from_bincode(bytes);
  kivo_fuzz::check(again.ok(), "the written bytes read back");
  kivo_fuzz::check(again->same_as(*record), "the written bytes read back the same record");
  kivo_fuzz::check(again->to_bincode() == bytes, "writing is stable");
  (void)record->debug_string();
  (void)record->to_json_text();
  return 0;
}
