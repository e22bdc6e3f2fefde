// The CLIP text encoder configuration as the python fixtures write it:
// "pad_with" may be null or left out, "projection_dim" defaults to the
// embedding width, and the activation goes by its name.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "core/models/stable_diffusion/clip.h"

namespace kivo_test {

inline kivo_core::models::stable_diffusion::clip::Activation clip_activation(const std::string& name) {
  using kivo_core::models::stable_diffusion::clip::Activation;
  if (name == "quick_gelu") return Activation::QuickGelu;
  if (name == "gelu_tanh") return Activation::GeluTanh;
  if (name == "gelu") return Activation::Gelu;
  throw std::runtime_error("unknown activation " + name);
}

inline kivo_core::models::stable_diffusion::clip::ClipTextConfig clip_fixture_config(const nlohmann::json& j) {
  kivo_core::models::stable_diffusion::clip::ClipTextConfig c;
  if (j.contains("pad_with") && !j["pad_with"].is_null()) c.pad_with = j["pad_with"].get<std::string>();
  c.vocab_size = j.at("vocab_size");
  c.embed_dim = j.at("embed_dim");
  c.intermediate_size = j.at("intermediate_size");
  c.max_position_embeddings = j.at("max_position_embeddings");
  c.num_hidden_layers = j.at("num_hidden_layers");
  c.num_attention_heads = j.at("num_attention_heads");
  c.projection_dim = j.value("projection_dim", c.embed_dim);
  c.activation = clip_activation(j.at("activation"));
  return c;
}

}  // namespace kivo_test
