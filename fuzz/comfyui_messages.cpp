// A ComfyUI server's messages: any websocket message text (parsed as the
// client parses it) reads as an event or fails, and any body reads as the
// prompt reply or fails; what reads has its tag, prompt id and debug form.
#include <nlohmann/json.hpp>

#include "comfyui-client/meta.h"
#include "fuzz/fuzz_support.h"
#include "platform/json/value.h"

namespace meta = comfyui_client::meta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivo_fuzz::as_text(data, size);
  if (auto message = kivo::json::parse_value(text); message.ok()) {
    if (auto event = meta::read_event(*message); event.ok()) {
      kivo_fuzz::check(!meta::event_tag(*event).empty(), "an event has a tag");
      (void)meta::event_prompt_id(*event);
      (void)meta::debug_string(*event);
      if (const auto* executed = std::get_if<meta::ExecutedEventData>(&*event);
          executed && executed->output && executed->output->images) {
        for (const auto& image : *executed->output->images) (void)meta::view_query(image);
        (void)meta::debug_string(*executed->output);
      }
    }
  }
  (void)meta::read_prompt_status(text);
  return 0;
}
