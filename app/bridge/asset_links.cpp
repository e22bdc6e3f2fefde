#include "app/bridge/asset_links.h"

#include <charconv>
#include <utility>

#include "app/bridge/bridge_secret.h"

namespace kivo_lib::bridge {

AssetLinks::AssetLinks() : key_(new_launch_secret()) {}

AssetLinks::AssetLinks(std::string key) : key_(std::move(key)) {}

std::string AssetLinks::signature(std::string_view path, int64_t expires) const {
  std::string message = std::to_string(expires);
  message += '\n';
  message += path;
  return hmac_sha256_hex(key_, message);
}

bool AssetLinks::admits(std::string_view path, std::string_view expires, std::string_view signature,
                        int64_t now) const {
  int64_t until = 0;
  const auto [end, ec] = std::from_chars(expires.data(), expires.data() + expires.size(), until);
  if (ec != std::errc() || end != expires.data() + expires.size() || expires.size() > 12) return false;
  if (until <= now || until - now > kLongestAssetLink.count()) return false;
  // The canonical decimal form only: one file, one address per expiry.
  if (std::to_string(until) != expires) return false;
  return same_secret(this->signature(path, until), signature);
}

}  // namespace kivo_lib::bridge
