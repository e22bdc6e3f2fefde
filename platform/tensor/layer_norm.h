// Layer norm over the last axis for the networks' activations: bfloat16 rows
// are read in their own type, their statistics and arithmetic done in
// float32 and each result rounded once (no float32 copy of the input).
// Other element types go through libtorch's layer_norm.
#pragma once

#include "platform/tensor/tensor_fwd.h"

namespace kivo::tensor {

// x [..., C]; weight and bias [C] in any floating type.
Tensor layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, double eps);

}  // namespace kivo::tensor
