#include "core/models/stable_diffusion_3/statistics.h"

#include "core/tensor/checked.h"

namespace kivo_core::models::stable_diffusion_3 {

using kivo::tensor::Tensor;
using kivo_core::tensor::checked;
using kivo_core::tensor::fail;

kivo::Result<std::pair<double, double>> mean_std_dev(const Tensor& x) {
  return checked([&] {
    if (!x.defined() || !at::isFloatingType(x.scalar_type())) fail("mean_std_dev expects a float tensor");
    const Tensor wide = x.to(at::kDouble);
    const double mean = wide.mean().item<double>();
    const Tensor diff = wide - at::full_like(wide, mean);
    const double sd = diff.square().mean().sqrt().item<double>();
    return std::make_pair(mean, sd);
  });
}

kivo::Result<Tensor> std_all(const Tensor& x, const Tensor& mean) {
  return checked([&] {
    if (!x.defined() || !mean.defined() || x.sizes() != mean.sizes() || x.scalar_type() != mean.scalar_type())
      fail("std_all expects x and mean of one shape and type, got " + kivo::tensor::describe(x) + " and " +
           kivo::tensor::describe(mean));
    return (x - mean).square().mean().sqrt();
  });
}

kivo::Result<Tensor> std_all_f(const Tensor& x, double mean) {
  auto filled = checked([&] {
    if (!x.defined()) fail("std_all_f expects a tensor");
    return at::full(x.sizes(), mean, x.options().dtype(at::kDouble));
  });
  if (!filled) return kivo::make_error(filled.error());
  return std_all(x, *filled);
}

}  // namespace kivo_core::models::stable_diffusion_3
