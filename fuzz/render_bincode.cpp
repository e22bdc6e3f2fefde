// The render record's stored binary form (the queue table's rows): any bytes
// decode or fail, and a decoded record encodes to bytes that decode to the
// same record and encode to the same bytes.
#include "core/entities/queue.h"
#include "fuzz/fuzz_support.h"

using kivo_core::entities::RenderModelV3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = RenderModelV3::from_bincode(kivo_fuzz::as_text(data, size));
  if (!record.ok()) return 0;
  const std::string bytes = record->to_bincode();
  auto again = RenderModelV3::from_bincode(bytes);
  kivo_fuzz::check(again.ok(), "the written bytes read back");
  kivo_fuzz::check(again->same_as(*record), "the written bytes read back the same record");
  kivo_fuzz::check(again->to_bincode() == bytes, "writing is stable");
  (void)record->debug_string();
  (void)record->to_json_text();
  return 0;
}
