// A planned restart hands the push path's channel entries to the next image,
// so that a page gets every message the last image pushed before its exec
// (a chat answer's last pieces and its end among them), or is told exactly
// which went. The entries never touch the disk: they wait in a sealed memfd
// that survives the exec, and its number travels in KIVO_BRIDGE_PUSH_ENTRIES.
// The next image reads them once and closes it; a start that is not a
// planned restart begins with an empty push path.
//
// The bytes: "KIVOPSH1", then records, numbers little-endian:
//   'L' channel:u64 before:u64               messages below `before` went
//   'M' channel:u64 index:u64 size:u32 JSON  a message
//   'E' channel:u64 index:u64                an end marker
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/bridge/push_events.h"
#include "platform/result.h"

namespace kivo_lib::bridge {

inline constexpr const char* kPushEntriesVariable = "KIVO_BRIDGE_PUSH_ENTRIES";
// Above the push path's total bound (48 MiB) with room for the framing.
inline constexpr size_t kMostHandedPushBytes = size_t{64} << 20;

std::string encode_handed_channels(const HandedChannels& handed);
// Nothing unless the bytes are whole and well formed: every message valid
// JSON, no record cut short, at most kMostHandedPushBytes.
std::optional<HandedChannels> decode_handed_channels(std::string_view bytes);

// Puts `handed` where the next image finds it; the memfd's descriptor, to be
// given back with keep_push_entries when the exec fails.
kivo::Result<int> hand_over_push_entries(const HandedChannels& handed);
// The exec failed: the memfd is closed and the variable removed.
void keep_push_entries(int fd);

// Reads the variable once and removes it from the environment (first thing
// at start, before any program is started).
void claim_push_entries_variable();

// The entries the last image handed over, when `take` (its socket was taken
// too); the memfd is closed either way once read.
std::optional<HandedChannels> take_inherited_push_entries(bool take);

}  // namespace kivo_lib::bridge
