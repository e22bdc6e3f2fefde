// The push path's channel entries a relaunch hands the next image (a sealed
// memfd's bytes): the input is those bytes. Checks: what decodes encodes and
// decodes again to the same; pushed into a small push path, the bytes held
// stay within its bound and its answer to a page is JSON.
#include <nlohmann/json.hpp>

#include <chrono>

#include "app/bridge/push_handover.h"
#include "fuzz/fuzz_support.h"

namespace bridge = kivo_lib::bridge;

namespace {

bool same(const bridge::HandedChannels& a, const bridge::HandedChannels& b) {
  if (a.lost.size() != b.lost.size() || a.entries.size() != b.entries.size()) return false;
  for (size_t i = 0; i < a.lost.size(); ++i) {
    if (a.lost[i].channel != b.lost[i].channel || a.lost[i].before != b.lost[i].before) return false;
  }
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const auto& x = a.entries[i];
    const auto& y = b.entries[i];
    if (x.channel != y.channel || x.index != y.index || x.end != y.end || x.message_json != y.message_json) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto handed = bridge::decode_handed_channels(kivo_fuzz::as_text(data, size));
  if (!handed) return 0;
  const auto again = bridge::decode_handed_channels(bridge::encode_handed_channels(*handed));
  kivo_fuzz::check(again && same(*handed, *again), "what decodes encodes and decodes again to the same");

  bridge::PushBounds bounds;
  bounds.channel_bytes = 4096;
  bounds.total_bytes = 16384;
  bounds.finished_channels = 8;
  bridge::PushEvents events(bounds);
  events.take_handed_over(*handed);
  kivo_fuzz::check(events.held_bytes() <= bounds.total_bytes + 96 + size, "the push path stays within its bound");
  const std::string answer = events.after(0, std::chrono::milliseconds(0)).to_json_text();
  kivo_fuzz::check(nlohmann::json::accept(answer), "the page's answer is JSON");
  return 0;
}
