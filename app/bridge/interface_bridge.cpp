#include "app/bridge/interface_bridge.h"

#include <filesystem>

#include "app/bridge/interface_assets.h"
#include "app/commands/registered_commands.h"
#include "app/pictures/picture_workers.h"

namespace kivo_lib::bridge {

kivo::Result<std::unique_ptr<BridgeServer>> serve_interface(const kivo_core::db::DbHandle& queue,
                                                            const kivo_core::db::DbHandle& system,
                                                            const std::function<void(BridgeServer&)>& before_start) {
  kivo_lib::commands::AppState state;
  state.queue = kivo_lib::commands::QueueDb{queue};
  state.system = kivo_lib::commands::SystemDb{system};
  BridgeOptions options;
  options.assets = &kivo_ui::interface_assets();
  options.app_folder = kivo_core::db::app_dir();
  options.session_file = (std::filesystem::path(options.app_folder) / "config" / "interface_sessions.json").string();
  options.fresh_loopback_address = true;
  options.picture_runners = kivo_lib::pictures::picture_workers().options().workers;
  auto server =
      std::make_unique<BridgeServer>(kivo_lib::commands::interface_command_table(), std::move(state), options);
  if (before_start) before_start(*server);
  if (auto started = server->start(); !started) return kivo::Error{started.error()};
  return server;
}

}  // namespace kivo_lib::bridge
