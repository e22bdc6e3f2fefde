// What the program asks of its window, and the entry points of the window
// module (libkivo_window.so beside the program) that provides it. The module
// carries GTK and WebKit; the program opens it only on the window path, so a
// headless start never loads either. Nothing in this header needs GTK.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace kivo_lib::companions {

// Files dragged over or dropped on the window.
struct DragEvent {
  enum class Kind { Enter, Over, Drop, Leave };
  Kind kind = Kind::Enter;
  std::vector<std::string> paths;  // Enter and Drop
  double x = 0;
  double y = 0;
};

struct WindowOptions {
  std::string title = "KIVO";
  // The single-use address the window opens (its session).
  std::string open_address;
  // "http://<127.a.b.c>:<port>": the only origin the top frame may show.
  std::string bridge_origin;
  // The origins besides the bridge's that the page may load ("https://host",
  // the card provider's): they go through the proxy the user's settings name.
  std::vector<std::string> outside_origins;
  bool devtools = true;
  // Called on the window's thread.
  std::function<void(const DragEvent&)> on_drag;
  // Links that would leave the bridge origin, and new windows.
  std::function<void(const std::string& url)> open_external;
  // One line of the window's progress ("page loaded").
  std::function<void(const std::string& line)> print;
};

// Commands the page sends to its window. Callable from any thread; each waits
// for the window's thread to carry it out.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual kivo::Status close() = 0;
  virtual kivo::Status minimize() = 0;
  virtual kivo::Status toggle_maximize() = 0;
  virtual kivo::Result<bool> is_maximized() = 0;
  virtual kivo::Status start_dragging() = 0;
  virtual kivo::Result<std::string> title() = 0;
  // The file-open dialog: options {multiple, directory, title, defaultPath,
  // filters: [{name, extensions}]}; answers the path, a list of paths
  // (multiple), or null when cancelled, as JSON.
  virtual kivo::Result<nlohmann::json> open_dialog(const nlohmann::json& options) = 0;
};

class WindowHost : public WindowControl {
 public:
  // Shows the window and runs its event loop on the calling (main) thread
  // until the window is closed. An error only when the window failed.
  virtual kivo::Status run(const WindowOptions& options) = 0;
};

inline constexpr int kWindowModuleAbi = 2;

}  // namespace kivo_lib::companions

#define KIVO_WINDOW_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

// The module's ABI number (kWindowModuleAbi).
using KivoWindowModuleAbiFn = int (*)();
// Opens the display; a host, or nullptr with the reason in *error.
using KivoWindowModuleCreateFn = kivo_lib::companions::WindowHost* (*)(std::string* error);
