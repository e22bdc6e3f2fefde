// Float32 linear layers on oneDNN, on the intra-op (OpenMP) threads:
// y = x·Wᵀ + b.
//
// libtorch hands float32 products to OpenBLAS, whose own thread pool keeps
// spinning in sched_yield after each call while the OpenMP threads run the
// next operation: on a text encoder more CPU went to that spinning than to
// arithmetic. oneDNN runs on the same threads as everything else.
#pragma once

#include <optional>

#include "platform/tensor/tensor.h"

namespace kivo::tensor {

// x [..., in], weight [out, in], bias [out] (absent or undefined: none). Float32 operands outside a
// parallel region take the oneDNN product; anything else goes to
// at::linear, so the result always has at::linear's shape and type. The
// bytes do not depend on the thread count.
Tensor dense_linear(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias = std::nullopt);

}  // namespace kivo::tensor
