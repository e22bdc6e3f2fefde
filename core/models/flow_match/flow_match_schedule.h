// The flow-matching schedules of the FLUX, SD3 and Z-Image samplers: sigmas
// fall from 1 (noise) to 0 (image) and are shifted towards the noise end, by
// σ ↦ s·σ / (1 + (s − 1)·σ) or by the exponential time shift.
//
// The Euler schedule is Z-Image's (1000 training steps, a fixed shift, no
// dynamic shifting): `steps` sigmas spaced linearly between the largest and
// smallest shifted training sigma, shifted once more, then a final 0;
// timestep i is 1000·σ_i. Its values are rounded to float32, as the
// published scheduler stores them.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

namespace kivo_core::models::flow_match {

double shift_sigma(double sigma, double shift);

// i = n … 0: shift_sigma(i / n, shift); n = 0 gives one NaN.
std::vector<double> shifted_linear_sigmas(uint64_t n, double shift);

// (sequence length, base shift, maximum shift).
using ScheduleShift = std::tuple<uint64_t, double, double>;

// The "EXPONENTIAL" list of FLUX and SD3: n + 1 times from 1 down to 0
// (n = 0 gives one NaN); with a shift every value v becomes
// e^mu / (e^mu + 1/v - 1), mu on the line through (256, base) and
// (4096, maximum) at the sequence length.
std::vector<double> time_shifted_sigmas(uint64_t steps, const std::optional<ScheduleShift>& shift);

struct FlowMatchSchedule {
  std::vector<double> sigmas;     // steps + 1 entries, the last 0
  std::vector<double> timesteps;  // steps entries
};

// steps ≥ 1 (callers check).
FlowMatchSchedule flow_match_euler_schedule(int64_t steps, double shift, int64_t train_timesteps = 1000);

}  // namespace kivo_core::models::flow_match
