// The interface bridge of the running program: the command table with every
// available command, served with the two database handles as its state, the
// embedded page, and the app folder's images and videos; browser sessions
// and the port are kept in <app folder>/config/interface_sessions.json.
#pragma once

#include <functional>
#include <memory>

#include "app/bridge/bridge_server.h"
#include "core/db/db.h"
#include "platform/result.h"

namespace kivo_lib::bridge {

// Starts serving; the caller keeps the server alive as long as it serves.
// `before_start` may add framework services (the window's companions).
kivo::Result<std::unique_ptr<BridgeServer>> serve_interface(
    const kivo_core::db::DbHandle& queue, const kivo_core::db::DbHandle& system,
    const std::function<void(BridgeServer&)>& before_start = {});

}  // namespace kivo_lib::bridge
