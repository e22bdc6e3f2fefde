// The system_info command: this machine's id, the application version, its
// compute description and what the picture workers run under, as one compact
// JSON record the interface polls.
#pragma once

#include <string>

#include "app/system/gpu_info.h"
#include "platform/result.h"

namespace kivo_lib::handlers::system {

// The application version, the same text as the command line's.
const char* kivo_version();

struct SystemInfo {
  std::string machine_id;
  std::string kivo_version;
  kivo_lib::system::GpuInfo gpu;
  // What the picture workers run under: each layer and limit, and what that
  // means to a user in plain words.
  std::string picture_workers;
  std::string picture_protection;
  // {"machine_id":..,"kivo_version":..,"gpu":{..},"picture_workers":..,
  //  "picture_protection":..}
  std::string to_json_text() const;
};

// Command system_info: never answers an error. `picture_workers` and
// `picture_protection` are the caller's (this library links nothing of the
// pictures').
kivo::Result<std::string> system_info(std::string picture_workers, std::string picture_protection);

}  // namespace kivo_lib::handlers::system
