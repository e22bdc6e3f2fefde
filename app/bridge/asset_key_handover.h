// A planned restart keeps the asset key (asset_links.h), so that addresses
// the page signed before it still load after it. The key never touches the
// disk: it waits in a pipe whose read end survives the exec, and the end's
// number travels in KIVO_BRIDGE_ASSET_KEY. The next image reads the key once
// and closes the pipe; a start that is not a planned restart makes a new key.
#pragma once

#include <optional>
#include <string>

#include "platform/result.h"

namespace kivo_lib::bridge {

inline constexpr const char* kAssetKeyVariable = "KIVO_BRIDGE_ASSET_KEY";

// Puts `key` (64 hex digits) where the next image finds it; the pipe's
// descriptor, to be given back with keep_asset_key when the exec fails.
kivo::Result<int> hand_over_asset_key(const std::string& key);
// The exec failed: the pipe is closed and the variable removed.
void keep_asset_key(int fd);

// Reads the variable once and removes it from the environment, so that no
// program started before the bridge takes the key sees it. Called first
// thing at start; take_inherited_asset_key() calls it too.
void claim_asset_key_variable();

// The key the last image handed over, when `take` (its socket was taken too);
// the pipe is closed either way once the key is read.
std::optional<std::string> take_inherited_asset_key(bool take);

}  // namespace kivo_lib::bridge
