// The program's window on GTK 3 with a WebKitGTK web view: one top-level
// window "KIVO" (800 x 600 when not maximized, at least 640 wide, opened
// maximized, native decorations, GTK's dark variant) showing the interface
// from the loopback bridge in an ephemeral web context, so the session cookie
// and the page's session secret (its own, from the address minted for it)
// never reach the disk; loopback is reached directly whatever the user's
// proxy settings say (the rest of what the page loads follows them).
// Nothing is injected into the page. The top frame never leaves the bridge's
// origin: other links and new windows go to the desktop's opener; permission
// requests are denied. Files dragged onto the window are reported with their
// local paths.
#pragma once

#include "app/companions/window_host.h"

namespace kivo_window {

// Opens the display (gtk_init_check); nullptr and the reason when it cannot.
kivo_lib::companions::WindowHost* create_gtk_window_host(std::string* error);

}  // namespace kivo_window
