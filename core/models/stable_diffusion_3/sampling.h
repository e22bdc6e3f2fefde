// Sigma lists and guidance of the SD3 sampler. Sigmas fall from 1 (noise) to
// 0 (image); the network predicts a velocity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/models/flow_match/flow_match_schedule.h"
#include "platform/result.h"
#include "platform/tensor/tensor_fwd.h"

namespace kivo_core::models::stable_diffusion_3 {

// The default list (flow_match_schedule.h).
using flow_match::shifted_linear_sigmas;

// The list for a scheduler name (exact text): "EXPONENTIAL" is the shifted
// exponential schedule with (latent channels 16, base 0.85, shift),
// "FIBONACCI" the custom golden-ratio list, anything else the shifted linear
// list.
std::vector<double> sigmas_for_scheduler(const std::string& scheduler, uint64_t n, double shift);

// cfg · pred[0] - (cfg - 1) · pred[1] over a batch-2 prediction (batch 1).
kivo::Result<kivo::tensor::Tensor> apply_cfg(const kivo::tensor::Tensor& noise_pred, double cfg_scale);

}  // namespace kivo_core::models::stable_diffusion_3
