// app/generation: what every render path shares: the render gate, prompt clean-up
// and output names; dispatch/ picks the engine, engines/ carries the local ones.

// RenderGate: one engine run at a time on this machine. The local queue and
// the network worker take turns at it (a CPU renders one image at a time
// well, two badly); a restart closes it once no command is under way, so no
// new run starts, and waits for the running one to end before the program
// replaces itself.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace kivo_lib::generation {

class RenderGate {
 public:
  // Held for one engine run; released when destroyed.
  class Pass {
   public:
    Pass(Pass&& other) noexcept;
    Pass& operator=(Pass&& other) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();

   private:
    friend class RenderGate;
    explicit Pass(RenderGate* gate) : gate_(gate) {}
    void release();
    RenderGate* gate_;
  };

  // Waits while another run holds the gate; nullopt once the gate is closed.
  std::optional<Pass> enter();
  // Does not wait: nullopt while a run holds the gate or once it is closed.
  std::optional<Pass> try_enter();

  bool busy() const;
  bool is_closed() const;

  // No run starts after this. Waiting enter() calls answer nullopt.
  void close();
  // Waits while the gate stays closed and a run holds it: true once none
  // runs, false when the gate opened again meanwhile (the restart ended).
  bool wait_while_running();
  // close() and wait_while_running() (nothing else opens the gate meanwhile).
  void close_and_wait();
  // Lets runs start again (a restart that could not go ahead), and ends a
  // wait_while_running.
  void reopen();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool closed_ = false;
};

// The gate every engine run of this process goes through.
RenderGate& render_gate();

}  // namespace kivo_lib::generation
