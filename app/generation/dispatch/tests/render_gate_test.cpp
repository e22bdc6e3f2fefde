#include "app/generation/render_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace kivo_lib::generation {
namespace {

TEST(RenderGate, OneRunAtATime) {
  RenderGate gate;
  auto first = gate.try_enter();
  ASSERT_TRUE(first);
  EXPECT_TRUE(gate.busy());
  EXPECT_FALSE(gate.try_enter());

  // A waiting run goes ahead once the first pass is released.
  std::promise<void> entered;
  std::thread waiter([&] {
    auto pass = gate.enter();
    EXPECT_TRUE(pass);
    entered.set_value();
  });
  first.reset();
  entered.get_future().wait();
  waiter.join();
  EXPECT_FALSE(gate.busy());

  // A moved pass releases once.
  auto a = gate.try_enter();
  ASSERT_TRUE(a);
  RenderGate::Pass b = std::move(*a);
  a.reset();
  EXPECT_TRUE(gate.busy());
}

TEST(RenderGate, CloseWaitsForTheRunningOneAndRefusesNewRuns) {
  RenderGate gate;
  auto running = gate.try_enter();
  ASSERT_TRUE(running);

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    gate.close_and_wait();
    closed = true;
  });
  // A run waiting at the gate is turned away once it closes.
  auto waiting = std::async(std::launch::async, [&] { return gate.enter().has_value(); });
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(gate.is_closed());
  EXPECT_FALSE(closed);

  running.reset();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(gate.try_enter());

  gate.reopen();
  EXPECT_TRUE(gate.try_enter());
}

// A restart that ends while it waits for the running render (the program
// quits) opens the gate again, which ends the wait: it does not outlast it.
TEST(RenderGate, OpeningTheGateEndsAWaitForTheRunningOne) {
  RenderGate gate;
  auto running = gate.try_enter();
  ASSERT_TRUE(running);
  gate.close();
  auto waited = std::async(std::launch::async, [&] { return gate.wait_while_running(); });
  gate.reopen();
  EXPECT_FALSE(waited.get()) << "the run is still under way";
  EXPECT_TRUE(gate.busy());
  running.reset();
  gate.close();
  EXPECT_TRUE(gate.wait_while_running()) << "closed, and nothing runs";
}

}  // namespace
}  // namespace kivo_lib::generation
