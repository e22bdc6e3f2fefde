#include "app/system/system_info.h"

#include <utility>

#include "app/system/machine_id.h"
#include "platform/json/format.h"

namespace kivo_lib::handlers::system {

const char* kivo_version() { return KIVO_VERSION; }

std::string SystemInfo::to_json_text() const {
  std::string out = "{\"machine_id\":";
  kivo::json::append_string(out, machine_id);
  out += ",\"kivo_version\":";
  kivo::json::append_string(out, kivo_version);
  out += ",\"gpu\":" + gpu.to_json_text();
  out += ",\"picture_workers\":";
  kivo::json::append_string(out, picture_workers);
  out += ",\"picture_protection\":";
  kivo::json::append_string(out, picture_protection);
  out += "}";
  return out;
}

kivo::Result<std::string> system_info(std::string picture_workers, std::string picture_protection) {
  SystemInfo info{kivo_lib::system::machine_id(), kivo_version(), kivo_lib::system::this_machine_gpu(),
                  std::move(picture_workers), std::move(picture_protection)};
  return info.to_json_text();
}

}  // namespace kivo_lib::handlers::system
