// A planned restart names what it hands to the next image (a socket, a pipe,
// a memfd) in an environment variable. Each is read once, first thing at
// start, and removed at once, so no program started later sees it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_lib::bridge {

class HandoverVariable {
 public:
  explicit HandoverVariable(const char* name) : name_(name) {}

  // Reads the variable, if set, and removes it from the environment.
  void claim();
  // claim(), then the value claimed; empty when none was, or once taken.
  std::string take();

 private:
  const char* name_;
  std::mutex mu_;
  std::optional<std::string> value_;
};

// A descriptor number as the variable writes it: digits only, and not one of
// the standard streams.
std::optional<int> handed_descriptor(std::string_view text);

}  // namespace kivo_lib::bridge
