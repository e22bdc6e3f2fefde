// The hub's JSON replies: the strict parser, the model-info record and the
// repository listing. A model-info record read writes back to JSON that
// reads back to the same JSON.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "platform/hub/hub_json.h"
#include "platform/hub/model_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = kivo::hub::parse_json_strict(kivo_fuzz::as_text(data, size));
  if (!value.ok()) return 0;
  (void)kivo::hub::describe_json_value(*value);
  (void)kivo::hub::read_repo_listing(*value);
  auto info = kivo::hub::read_model_info(*value);
  if (!info.ok()) return 0;
  const std::string written = kivo::hub::model_info_to_json(*info).dump();
  auto reparsed = kivo::hub::parse_json_strict(written);
  kivo_fuzz::check(reparsed.ok(), "the written model info parses");
  auto again = kivo::hub::read_model_info(*reparsed);
  kivo_fuzz::check(again.ok(), "the written model info reads back");
  kivo_fuzz::check(kivo::hub::model_info_to_json(*again).dump() == written, "the written model info reads back the same");
  return 0;
}
