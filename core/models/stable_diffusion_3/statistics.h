// Whole-tensor statistics the diffusion samplers print and blend with: the
// mean and population standard deviation of every element of a tensor.
#pragma once

#include <utility>

#include "platform/result.h"
#include "platform/tensor/tensor_fwd.h"

namespace kivo_core::models::stable_diffusion_3 {

// (mean, population standard deviation) of all elements, computed in
// 64-bit floats whatever the tensor's float type.
kivo::Result<std::pair<double, double>> mean_std_dev(const kivo::tensor::Tensor& x);

// sqrt(mean((x - mean)²)) as a zero-dimensional tensor of x's type; `mean`
// must have x's shape and type (no broadcasting).
kivo::Result<kivo::tensor::Tensor> std_all(const kivo::tensor::Tensor& x, const kivo::tensor::Tensor& mean);

// std_all against a float64 tensor of x's shape filled with `mean`; x must
// hold float64 values.
kivo::Result<kivo::tensor::Tensor> std_all_f(const kivo::tensor::Tensor& x, double mean);

}  // namespace kivo_core::models::stable_diffusion_3
