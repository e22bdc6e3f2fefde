#include "core/models/stable_diffusion_3/sampling.h"

#include <cmath>
#include <cstdio>

#include "core/models/stable_diffusion/generate.h"
#include "core/tensor/checked.h"

namespace kivo_core::models::stable_diffusion_3 {

std::vector<double> sigmas_for_scheduler(const std::string& scheduler, uint64_t n, double shift) {
  if (scheduler == "EXPONENTIAL") {
    char line[128];
    std::snprintf(line, sizeof line, "shift Some((16, 0.85, %g))\n", shift);
    std::fputs(line, stdout);
    return flow_match::time_shifted_sigmas(n, flow_match::ScheduleShift{16, 0.85, shift});
  }
  if (scheduler == "FIBONACCI") return stable_diffusion::generate::get_schedule_cus(n, shift);
  return shifted_linear_sigmas(n, shift);
}

kivo::Result<kivo::tensor::Tensor> apply_cfg(const kivo::tensor::Tensor& noise_pred, double cfg_scale) {
  return kivo_core::tensor::checked([&] {
    if (noise_pred.dim() < 1 || noise_pred.size(0) != 2)
      kivo_core::tensor::fail("apply_cfg expects a prediction of batch 2, got " +
                              kivo::tensor::describe(noise_pred));
    return noise_pred.narrow(0, 0, 1) * cfg_scale - noise_pred.narrow(0, 1, 1) * (cfg_scale - 1.0);
  });
}

}  // namespace kivo_core::models::stable_diffusion_3
