// Named trace spans of the SDXL networks ("unet2d", "resnet2d", "xa", ...).
// Each layer owns one span and enters it for the duration of its forward
// pass. No trace recorder exists yet, so entering a span costs one branch on
// a process-wide switch and records nothing.
#pragma once

#include <atomic>
#include <string_view>

namespace kivo_core::models::stable_diffusion {

class TraceSpan {
 public:
  // While entered; leaves the span when destroyed.
  class Entered {
   public:
    explicit Entered(const TraceSpan* span) : span_(span) {}
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    [[maybe_unused]] const TraceSpan* span_;
  };

  TraceSpan() = default;
  explicit TraceSpan(std::string_view name) : name_(name) {}

  std::string_view name() const { return name_; }
  [[nodiscard]] Entered enter() const { return Entered(recording() ? this : nullptr); }

  // Whether spans are being recorded (off until a recorder is installed).
  static bool recording() { return recording_flag().load(std::memory_order_relaxed); }

 private:
  static std::atomic<bool>& recording_flag() {
    static std::atomic<bool> flag{false};
    return flag;
  }

  std::string_view name_;  // always a string literal
};

}  // namespace kivo_core::models::stable_diffusion
