// Variables the process sets for itself alone. The programs it starts, and
// a relaunch of itself, get the value the process was started with instead
// (none where it had none).
#pragma once

#include <string>
#include <vector>

namespace kivo::runtime {

// Sets `name` to `value` for this process and remembers what the programs
// it starts get. Only while no other thread runs: setenv is not safe while
// others read the environment.
void set_own_variable(const std::string& name, const std::string& value);

// This process's environment, "NAME=value" each, with every variable that
// set_own_variable set as the process was started with it.
std::vector<std::string> child_environment();

// child_environment in the form the spawn and exec functions take.
class ChildEnvironment {
 public:
  ChildEnvironment();
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace kivo::runtime
