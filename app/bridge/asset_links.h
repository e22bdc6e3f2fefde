// Signed /asset addresses. <img> and <video> send no header, so the page
// signs the addresses of the files it shows: "sig" is HMAC-SHA256 over
// "<expires>\n<path>" under a per-launch key that only a page with a session
// receives (GET /session). An address names one file, lives at most
// kLongestAssetLink, and dies with the launch (a planned restart keeps the
// key: asset_key_handover.h); it carries no session secret.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo_lib::bridge {

inline constexpr std::chrono::seconds kLongestAssetLink{3 * 3600};

class AssetLinks {
 public:
  AssetLinks();
  // The key a planned restart kept (64 hex digits).
  explicit AssetLinks(std::string key);
  // 64 hex digits; the page uses their bytes as the HMAC key.
  const std::string& key() const { return key_; }
  std::string signature(std::string_view path, int64_t expires) const;
  // True when the signature is this launch's for `path` and `expires` (unix
  // seconds, decimal) lies after `now` and no further than the longest life.
  bool admits(std::string_view path, std::string_view expires, std::string_view signature, int64_t now) const;

 private:
  std::string key_;
};

}  // namespace kivo_lib::bridge
