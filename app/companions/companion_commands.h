// The companion services' commands the page calls, under their "plugin:"
// keys on the interface bridge (after the command gate):
//   window|close, minimize, toggle_maximize, internal_toggle_maximize,
//     start_dragging, is_maximized, title   (label "main"; need the window)
//   deep-link|get_current, is_registered, register, unregister
//   dialog|open                             (needs the window)
//   updater|check, download_and_install     (progress on the onEvent channel)
//   process|exit, restart                   (restart {"launch":"<id>"}: none when
//                                            another launch answers; the answer
//                                            names what it waits for)
//   shell|open
// Files dropped on the window reach the page as the events
// "window://drag-enter", "window://drag-over", "window://drag-drop" and
// "window://drag-leave" with {"paths":[...],"position":{"x":..,"y":..}}
// (leave: null); dropped and picked paths join the /asset scope.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/bridge/bridge_server.h"
#include "app/companions/deep_links.h"
#include "app/companions/updater.h"
#include "app/companions/window_host.h"

namespace kivo_lib::companions {

inline constexpr std::string_view kDragEnterEvent = "window://drag-enter";
inline constexpr std::string_view kDragOverEvent = "window://drag-over";
inline constexpr std::string_view kDragDropEvent = "window://drag-drop";
inline constexpr std::string_view kDragLeaveEvent = "window://drag-leave";

// "The window is not available: <why>"
std::string no_window_text(std::string_view why);

// State shared by the companion commands of one run.
struct Companions {
  // Null without a window (a browser session); `no_window_reason` says why.
  WindowControl* window = nullptr;
  std::string no_window_reason;
  CurrentDeepLinks deep_links;
  UpdaterConfig updater = built_updater_config();

  // Offers from "updater|check", by resource id.
  std::mutex offers_mu;
  std::map<uint64_t, UpdateOffer> offers;
  uint64_t next_offer = 1;
};

// Adds the commands to the bridge's framework table (before it starts).
void register_companion_commands(kivo_lib::bridge::BridgeServer& bridge, Companions& companions);

// Pushes a batch of deep links to the page (and prints the listener's line);
// they become the current list.
void deliver_deep_links(kivo_lib::bridge::BridgeServer& bridge, Companions& companions,
                        const std::vector<std::string>& urls);

// Pushes a drag event to the page; dropped paths join the /asset scope.
void deliver_drag_event(kivo_lib::bridge::BridgeServer& bridge, const DragEvent& event);

}  // namespace kivo_lib::companions
