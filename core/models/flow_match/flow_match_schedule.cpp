#include "core/models/flow_match/flow_match_schedule.h"

#include <cmath>

namespace kivo_core::models::flow_match {

double shift_sigma(double sigma, double shift) { return shift * sigma / (1.0 + (shift - 1.0) * sigma); }

std::vector<double> shifted_linear_sigmas(uint64_t n, double shift) {
  std::vector<double> sigmas;
  sigmas.reserve(n + 1);
  for (uint64_t i = n + 1; i-- > 0;) sigmas.push_back(shift_sigma(static_cast<double>(i) / static_cast<double>(n), shift));
  return sigmas;
}

std::vector<double> time_shifted_sigmas(uint64_t steps, const std::optional<ScheduleShift>& shift) {
  std::vector<double> times;
  times.reserve(steps + 1);
  const double n = static_cast<double>(steps);
  for (uint64_t k = 0; k <= steps; ++k) times.push_back(static_cast<double>(steps - k) / n);
  if (!shift) return times;
  const auto [length, base, maximum] = *shift;
  const double m = (maximum - base) / 3840.0;
  const double mu = m * static_cast<double>(length) + (base - 256.0 * m);
  const double e = std::exp(mu);
  for (double& v : times) v = e / (e + (1.0 / v - 1.0));
  return times;
}

FlowMatchSchedule flow_match_euler_schedule(int64_t steps, double shift, int64_t train_timesteps) {
  const double n = static_cast<double>(train_timesteps);
  // Training sigmas run i / n for i = n … 1, each shifted.
  const double sigma_max = shift_sigma(1.0, shift);
  const double sigma_min = shift_sigma(1.0 / n, shift);
  const double t_max = sigma_max * n, t_min = sigma_min * n;
  FlowMatchSchedule schedule;
  for (int64_t i = 0; i < steps; ++i) {
    const double t = steps == 1 ? t_max : t_max + (t_min - t_max) * static_cast<double>(i) / static_cast<double>(steps - 1);
    const auto sigma = static_cast<float>(shift_sigma(t / n, shift));
    schedule.sigmas.push_back(sigma);
    schedule.timesteps.push_back(static_cast<float>(sigma * static_cast<float>(n)));
  }
  schedule.sigmas.push_back(0.0);
  return schedule;
}

}  // namespace kivo_core::models::flow_match
