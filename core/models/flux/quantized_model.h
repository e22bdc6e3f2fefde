// The FLUX transformer from a GGUF file: the network of model.h with its
// weight matrices kept in their stored block formats (products on the
// quantized kernels over 8-bit activation blocks, attention in bfloat16,
// residual streams in float32); biases, q/k scales and matrices stored as
// plain floats are expanded once to float32. Every input of forward must be
// float32.
#pragma once

#include <filesystem>

#include "core/models/flux/model.h"

namespace kivo_core::models::flux::quantized_model {

class Flux : public WithForward {
 public:
  // Prints "new flux quantized model" before reading; the first missing or
  // mis-shaped tensor ends construction.
  static Result<Flux> create(const Config& config, const kivo::tensor::gguf::GgufVarBuilder& vb);
  static Result<Flux> open(const Config& config, const std::filesystem::path& file);

  Result<Tensor> forward(const Tensor& img, const Tensor& img_ids, const Tensor& txt, const Tensor& txt_ids,
                         const Tensor& timesteps, const Tensor& y,
                         const std::optional<Tensor>& guidance) const override {
    return network_.forward(img, img_ids, txt, txt_ids, timesteps, y, guidance);
  }

 private:
  explicit Flux(model::Flux network) : network_(std::move(network)) {}
  model::Flux network_;
};

}  // namespace kivo_core::models::flux::quantized_model
