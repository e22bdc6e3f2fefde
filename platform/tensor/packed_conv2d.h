// bfloat16 2-D convolutions on oneDNN with the weight laid out once.
//
// libtorch hands a bfloat16 convolution to oneDNN as well, but reorders the
// plain weight into the kernel's blocked layout on every call (a fresh
// buffer, written and read once per call). A PackedConv2d lays the weight
// out once at load and keeps one primitive per input shape and layout;
// sums accumulate in float32 and round once, as libtorch's do, on the same
// oneDNN kernels. The packed copy replaces the plain weight.
//
// Results keep the input's memory layout (channels-last in, channels-last
// out), as libtorch's convolution does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/tensor/tensor.h"

namespace kivo::tensor {

struct Conv2dGeometry {
  int64_t stride = 1;
  int64_t padding = 0;
};

class PackedConv2d {
 public:
  // weight [out, in, kh, kw] in bfloat16; bias [out] in any float type
  // (rounded to bfloat16). Throws c10::Error on other shapes or types.
  // for_addend: the layer runs through forward_add, so the weight is laid
  // out for the kernel that takes the addend (oneDNN's kernels for a plain
  // convolution and for one with an addend may read different layouts, and
  // a layer packed for the wrong one would keep a second copy).
  static std::shared_ptr<const PackedConv2d> pack(const Tensor& weight, const std::optional<Tensor>& bias,
                                                  Conv2dGeometry geometry, bool for_addend = false);

  ~PackedConv2d();
  PackedConv2d(const PackedConv2d&) = delete;
  PackedConv2d& operator=(const PackedConv2d&) = delete;

  int64_t in_channels() const { return in_channels_; }
  int64_t out_channels() const { return out_channels_; }
  int64_t kernel_height() const { return kernel_height_; }
  int64_t kernel_width() const { return kernel_width_; }
  const Conv2dGeometry& geometry() const { return geometry_; }
  // The weight laid back out as [out, in, kh, kw] (a new tensor), and the
  // bias (none when the layer has none), in bfloat16.
  Tensor plain_weight() const;
  std::optional<Tensor> plain_bias() const;

  // x [N, in, H, W] → [N, out, H', W']. bfloat16 inputs give bfloat16
  // results; other float types are computed in bfloat16 and returned in
  // their own type.
  Tensor forward(const Tensor& x) const;
  // forward(x) + addend (addend of the result's shape), the sum taken
  // before the one rounding.
  Tensor forward_add(const Tensor& x, const Tensor& addend) const;

 private:
  struct Impl;
  PackedConv2d(int64_t in_channels, int64_t out_channels, int64_t kernel_height, int64_t kernel_width,
               Conv2dGeometry geometry, std::unique_ptr<Impl> impl);
  Tensor run(const Tensor& x, const Tensor& addend) const;

  int64_t in_channels_;
  int64_t out_channels_;
  int64_t kernel_height_;
  int64_t kernel_width_;
  Conv2dGeometry geometry_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::tensor
