// A planned restart (relaunch, update) hands the bridge's listening socket to
// the program's next image, so its port is never free for another program to
// take. The socket survives the exec and its number travels in
// KIVO_BRIDGE_LISTENER ("<descriptor>:<port>"); the next image takes it only
// when it is a listening TCP socket bound to 127.0.0.1 on that port.
#pragma once

#include <optional>

#include "platform/result.h"

namespace kivo_lib::bridge {

inline constexpr const char* kListenerVariable = "KIVO_BRIDGE_LISTENER";

struct InheritedListener {
  int fd = -1;
  int port = 0;
};

// Lets `fd` (listening on `port`) survive the coming exec and names it for the
// next image.
kivo::Status hand_over_listener(int fd, int port);
// The exec failed: the socket is this image's alone again.
void keep_listener(int fd);

// The socket the last image handed over, marked close-on-exec again; the
// variable is removed whatever it held, so no child sees it.
std::optional<InheritedListener> take_inherited_listener();

}  // namespace kivo_lib::bridge
