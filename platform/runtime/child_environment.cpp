#include "platform/runtime/child_environment.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

extern char** environ;

namespace kivo::runtime {
namespace {

struct OwnVariables {
  std::mutex mutex;
  // The value each had at start; none where it was unset.
  std::map<std::string, std::optional<std::string>> started_with;
};

OwnVariables& own() {
  static OwnVariables variables;
  return variables;
}

}  // namespace

void set_own_variable(const std::string& name, const std::string& value) {
  std::lock_guard lock(own().mutex);
  if (!own().started_with.contains(name)) {
    const char* before = std::getenv(name.c_str());
    own().started_with[name] = before ? std::optional<std::string>(before) : std::nullopt;
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::vector<std::string> child_environment() {
  std::lock_guard lock(own().mutex);
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    if (own().started_with.contains(text.substr(0, text.find('=')))) continue;
    entries.push_back(text);
  }
  for (const auto& [name, value] : own().started_with) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

ChildEnvironment::ChildEnvironment() : entries_(child_environment()) {
  for (std::string& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

}  // namespace kivo::runtime
