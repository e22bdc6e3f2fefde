#include "app/pictures/canny_edges.h"

#include <algorithm>
#include <cmath>

namespace kivo_lib::files {
namespace {

// Per-pixel classes while edges are traced; the final bytes are 0 and 255.
constexpr uint8_t kContinues = 1;  // suppressed magnitude at or above `low`
constexpr uint8_t kStarts = 2;     // at or above `high`
constexpr uint8_t kEdge = 255;

// Gradients and magnitudes of one row, from the grey rows above, at and below.
struct GradientRow {
  std::vector<float> gx, gy, magnitude;

  explicit GradientRow(uint32_t width) : gx(width), gy(width), magnitude(width) {}

  void compute(const uint8_t* up, const uint8_t* at, const uint8_t* down, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t l = x == 0 ? 0 : x - 1, r = x + 1 == width ? x : x + 1;
      const int sx = (up[r] - up[l]) + 2 * (at[r] - at[l]) + (down[r] - down[l]);
      const int sy = (down[l] + 2 * down[x] + down[r]) - (up[l] + 2 * up[x] + up[r]);
      gx[x] = static_cast<float>(sx);
      gy[x] = static_cast<float>(sy);
      magnitude[x] = std::hypot(gx[x], gy[x]);
    }
  }
};

}  // namespace

kivo::Result<std::vector<uint8_t>> canny_edges(const GreyRows& rows, uint32_t width, uint32_t height, float low,
                                               float high) {
  const size_t count = static_cast<size_t>(width) * height;
  std::vector<uint8_t> classes(count, 0);
  if (count == 0) return classes;

  // Grey rows y-1, y, y+1 (clamped at the borders) and gradient rows alike.
  std::vector<uint8_t> grey[3] = {std::vector<uint8_t>(width), std::vector<uint8_t>(width),
                                  std::vector<uint8_t>(width)};
  uint32_t grey_rows_read = 0;
  auto grey_row = [&](uint32_t y) -> kivo::Result<const uint8_t*> {
    y = std::min(y, height - 1);
    while (grey_rows_read <= y) {
      if (auto ok = rows(grey_rows_read, grey[grey_rows_read % 3].data()); !ok) return kivo::make_error(ok.error());
      ++grey_rows_read;
    }
    return grey[y % 3].data();
  };
  GradientRow gradient[3] = {GradientRow(width), GradientRow(width), GradientRow(width)};
  auto compute_gradient = [&](uint32_t y) -> kivo::Status {
    auto at = grey_row(y);
    if (!at) return kivo::make_error(at.error());
    auto down = grey_row(y + 1);
    if (!down) return kivo::make_error(down.error());
    // The row above is still held: at most three consecutive rows are.
    const uint8_t* up = grey[(y == 0 ? 0 : y - 1) % 3].data();
    gradient[y % 3].compute(up, *at, *down, width);
    return kivo::Status::success();
  };

  if (auto ok = compute_gradient(0); !ok) return kivo::make_error(ok.error());
  if (height > 1) {
    if (auto ok = compute_gradient(1); !ok) return kivo::make_error(ok.error());
  }
  for (uint32_t y = 1; y + 1 < height; ++y) {
    if (auto ok = compute_gradient(y + 1); !ok) return kivo::make_error(ok.error());
    const GradientRow& above = gradient[(y - 1) % 3];
    const GradientRow& here = gradient[y % 3];
    const GradientRow& below = gradient[(y + 1) % 3];
    uint8_t* out = classes.data() + static_cast<size_t>(y) * width;
    for (uint32_t x = 1; x + 1 < width; ++x) {
      const float m = here.magnitude[x];
      if (m <= 0.0f) continue;
      double angle = std::atan2(here.gy[x], here.gx[x]) * 180.0 / M_PI;
      if (angle < 0) angle += 180.0;
      // The two neighbours along the gradient.
      float a, b;
      if (angle < 22.5 || angle >= 157.5) {
        a = here.magnitude[x - 1], b = here.magnitude[x + 1];
      } else if (angle < 67.5) {
        a = above.magnitude[x - 1], b = below.magnitude[x + 1];
      } else if (angle < 112.5) {
        a = above.magnitude[x], b = below.magnitude[x];
      } else {
        a = above.magnitude[x + 1], b = below.magnitude[x - 1];
      }
      if (m >= a && m >= b) out[x] = static_cast<uint8_t>((m >= low ? kContinues : 0) | (m >= high ? kStarts : 0));
    }
  }

  // Each pixel is marked when it is queued, so the queue never holds more
  // entries than there are pixels; a 32-bit index covers every size accepted.
  std::vector<uint32_t> pending;
  auto mark = [&](size_t i) {
    classes[i] = kEdge;
    pending.push_back(static_cast<uint32_t>(i));
  };
  for (size_t start = 0; start < count; ++start) {
    if (classes[start] == kEdge || !(classes[start] & kStarts)) continue;
    mark(start);
    while (!pending.empty()) {
      const size_t i = pending.back();
      pending.pop_back();
      const auto x = static_cast<int64_t>(i % width), y = static_cast<int64_t>(i / width);
      for (int64_t dy = -1; dy <= 1; ++dy) {
        for (int64_t dx = -1; dx <= 1; ++dx) {
          const int64_t nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
          const size_t n = static_cast<size_t>(ny) * width + static_cast<size_t>(nx);
          if (classes[n] == kEdge || !(classes[n] & kContinues)) continue;
          mark(n);
        }
      }
    }
  }
  for (uint8_t& c : classes) c = c == kEdge ? kEdge : 0;
  return classes;
}

}  // namespace kivo_lib::files
