#include "app/bridge/asset_table.h"

#include <algorithm>

#include "app/bridge/brotli_decode.h"
#include "platform/text/ascii_text.h"
#include "platform/text/utf8_coding.h"

namespace kivo_lib::bridge {

bool EmbeddedAsset::is_page() const { return key.ends_with(".html"); }

std::string percent_decode_path(std::string_view path) {
  const std::string bytes = kivo::text::percent_decode(path, false);
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t len = kivo::text::utf8_sequence_length(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes, i, len);
      i += len;
    }
  }
  return out;
}

AssetTable::AssetTable(std::span<const EmbeddedAsset> assets, std::span<const std::string_view> script_hashes,
                       std::span<const PageScriptHashes> pages)
    : assets_(assets), script_hashes_(script_hashes), pages_(pages) {}

std::span<const std::string_view> AssetTable::page_hashes(std::string_view page) const {
  for (const auto& p : pages_) {
    if (p.page == page) return p.hashes;
  }
  return {};
}

const EmbeddedAsset* AssetTable::find_any(std::string_view key) const {
  const auto it = std::lower_bound(assets_.begin(), assets_.end(), key,
                                   [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  return it != assets_.end() && it->key == key ? &*it : nullptr;
}

bool AssetTable::decodes(const EmbeddedAsset& asset) const {
  std::call_once(checked_, [this] {
    decodes_.resize(assets_.size());
    for (size_t i = 0; i < assets_.size(); ++i) {
      const auto bytes = brotli_decompress(assets_[i].compressed_bytes(), assets_[i].size);
      decodes_[i] = bytes.has_value() && bytes->size() == assets_[i].size;
    }
  });
  return decodes_[static_cast<size_t>(&asset - assets_.data())];
}

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  const EmbeddedAsset* asset = find_any(key);
  return asset != nullptr && decodes(*asset) ? asset : nullptr;
}

std::optional<std::string> AssetTable::read(std::string_view key) const {
  const EmbeddedAsset* asset = find(key);
  if (asset == nullptr) return std::nullopt;
  return brotli_decompress(asset->compressed_bytes(), asset->size);
}

const EmbeddedAsset* AssetTable::resolve(std::string_view request_path) const {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode_path(request_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string key = path.starts_with('/') ? path : "/" + path;
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (const EmbeddedAsset* asset = find(candidate)) return asset;
  }
  return nullptr;
}

}  // namespace kivo_lib::bridge
