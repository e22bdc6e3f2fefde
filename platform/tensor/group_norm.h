// Group norm (optionally followed by SiLU) for the networks' reduced-type
// activations, without a float32 copy of the input: bfloat16 and float16
// tensors, in the standard or the channels-last layout, are read in their
// own type, their statistics and arithmetic done in float32 and each result
// rounded once. Other element types and layouts go through libtorch's
// group_norm. The result keeps the input's type and layout.
#pragma once

#include <cstdint>

#include "platform/tensor/tensor_fwd.h"

namespace kivo::tensor {

// x [N, C, ...]; weight and bias [C] in any floating type; C divisible by
// groups (checked). silu: y ← y·sigmoid(y) before rounding.
Tensor group_norm(const Tensor& x, int64_t groups, const Tensor& weight, const Tensor& bias, double eps,
                  bool silu = false);

}  // namespace kivo::tensor
