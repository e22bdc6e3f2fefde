#include "app/generation/render_gate.h"

#include <utility>

namespace kivo_lib::generation {

RenderGate::Pass::Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}

RenderGate::Pass& RenderGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

RenderGate::Pass::~Pass() { release(); }

void RenderGate::Pass::release() {
  RenderGate* gate = std::exchange(gate_, nullptr);
  if (!gate) return;
  {
    std::lock_guard lock(gate->mutex_);
    gate->held_ = false;
  }
  gate->changed_.notify_all();
}

std::optional<RenderGate::Pass> RenderGate::enter() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || !held_; });
  if (closed_) return std::nullopt;
  held_ = true;
  return Pass(this);
}

std::optional<RenderGate::Pass> RenderGate::try_enter() {
  std::lock_guard lock(mutex_);
  if (closed_ || held_) return std::nullopt;
  held_ = true;
  return Pass(this);
}

bool RenderGate::busy() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool RenderGate::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void RenderGate::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool RenderGate::wait_while_running() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !held_ || !closed_; });
  return closed_;
}

void RenderGate::close_and_wait() {
  close();
  (void)wait_while_running();
}

void RenderGate::reopen() {
  {
    std::lock_guard lock(mutex_);
    closed_ = false;
  }
  changed_.notify_all();
}

RenderGate& render_gate() {
  static RenderGate gate;
  return gate;
}

}  // namespace kivo_lib::generation
