// The tiny Z-Image checkpoint of tools/z_image/tiny_z_image_fixture.py laid
// out as the published repository in an offline hub cache (one shard of each
// sharded model: the driver skips the others), with the fixture's reference
// cases and pictures.
#pragma once

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/models/z_image/generate.h"
#include "platform/hub/hub_client.h"
#include "platform/tensor/safetensors.h"
#include "platform/tensor/testing/hub_checkpoint_writer.h"
#include "platform/tensor/testing/reference_fixture.h"

namespace kivo_test {

namespace fs = std::filesystem;
using kivo::tensor::DType;
using kivo::tensor::Tensor;
using nlohmann::json;

inline constexpr const char* kBase = "Tongyi-MAI/Z-Image-Turbo";

class TinyZImageCheckpoint {
 public:
  static std::unique_ptr<TinyZImageCheckpoint> create(const fs::path& root, std::string* error) {
    auto path = kivo::fixtures::reference_file("tools/z_image/tiny_z_image_fixture.py");
    if (!path) {
      *error = path.error();
      return nullptr;
    }
    auto file = kivo::tensor::SafetensorsFile::open(*path);
    if (!file) {
      *error = file.error();
      return nullptr;
    }
    auto t = std::make_unique<TinyZImageCheckpoint>();
    t->file_ = *file;
    t->cache_ = root / "hub";
    const auto& meta = (*file)->metadata();
    const json configs = json::parse(meta.at("configs"));
    t->cases_ = json::parse(meta.at("cases"));
    kivo::fixtures::HubCacheWriter cache(t->cache_);
    const std::pair<std::string, std::string> texts[] = {
        {"tokenizer/tokenizer.json", meta.at("tokenizer")},
        {"text_encoder/config.json", configs.at("text_encoder").dump()},
        {"transformer/config.json", configs.at("transformer").dump()},
        {"vae/config.json", configs.at("vae").dump()},
    };
    for (const auto& [name, text] : texts) {
      if (auto s = cache.text(kBase, name, text); !s) {
        *error = s.error();
        return nullptr;
      }
    }
    // One shard of each sharded model: the driver skips the others.
    const std::pair<std::string, std::string> weights[] = {
        {"text_encoder/model-00001-of-00003.safetensors", "te."},
        {"transformer/diffusion_pytorch_model-00001-of-00002.safetensors", "tr."},
        {"vae/diffusion_pytorch_model.safetensors", "vae."},
    };
    for (const auto& [name, prefix] : weights) {
      if (auto s = cache.weights(kBase, name, **file, prefix, DType::F32); !s) {
        *error = s.error();
        return nullptr;
      }
    }
    auto client = kivo::fixtures::cache_hub_client(t->cache_);
    if (!client) {
      *error = client.error();
      return nullptr;
    }
    t->hub_.emplace(std::move(*client));
    return t;
  }

  // The folder to use as HF_HOME (its "hub" is the cache).
  fs::path hub_home() const { return cache_.parent_path(); }

  kivo_core::models::z_image::generate::RunOptions options(at::ScalarType dtype = at::kFloat) const {
    kivo_core::models::z_image::generate::RunOptions o;
    o.hub = &*hub_;
    o.dtype = dtype;
    return o;
  }
  const json& reference_case(const std::string& name) const {
    for (const auto& c : cases_)
      if (c.at("name") == name) return c;
    throw std::out_of_range(name);
  }
  Tensor reference_image(const std::string& name) const { return *file_->load(name + ".image", DType::U8); }
  fs::path cached(const std::string& file) const { return kivo::fixtures::HubCacheWriter(cache_).file_path(kBase, file); }

 private:
  std::shared_ptr<const kivo::tensor::SafetensorsFile> file_;
  fs::path cache_;
  json cases_;
  std::optional<kivo::hub::HubClient> hub_;
};

}  // namespace kivo_test
