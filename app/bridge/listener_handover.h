// A planned restart (relaunch, update) hands the bridge's listening socket to
// the program's next image, so its port is never free for another program to
// take. The socket survives the exec and its number travels in
// KIVO_BRIDGE_LISTENER ("<descriptor>:<port>"); the next image takes it only
// when it is a listening TCP socket bound to a loopback address (127/8) on
// that port. The address goes with the socket, so the page's origin stays.
#pragma once

#include <optional>
#include <string>

#include "platform/result.h"

namespace kivo_lib::bridge {

inline constexpr const char* kListenerVariable = "KIVO_BRIDGE_LISTENER";

struct InheritedListener {
  int fd = -1;
  int port = 0;
  std::string host;  // the loopback address it is bound to: "127.a.b.c"
};

// Lets `fd` (listening on `port`) survive the coming exec and names it for the
// next image.
kivo::Status hand_over_listener(int fd, int port);
// The exec failed: the socket is this image's alone again.
void keep_listener(int fd);

// Reads the variable once and removes it from the environment, whatever it
// holds: programs started before the bridge takes the socket (the login
// shell, the back ends) must not see it. Called first thing at start;
// take_inherited_listener() calls it too.
void claim_listener_variable();

// The socket the last image handed over, marked close-on-exec again.
std::optional<InheritedListener> take_inherited_listener();

}  // namespace kivo_lib::bridge
