// A command "held" for tests of work under way: it runs until the test lets
// it end. Given a channel ("onEvent") it streams on it before and after, as
// a chat answer does; its answer is a JSON string of `answer_bytes` letters
// ("done" when none are asked for).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "app/commands/command_table.h"
#include "app/commands/tests/command_test_support.h"

namespace kivo_lib::commands::testing {

class HeldCommand {
 public:
  explicit HeldCommand(size_t answer_bytes = 0) : answer_bytes_(answer_bytes) {}

  void add_to(CommandTable& table) {
    table.add("held", [this](const Invocation& in) -> kivo::Result<std::string> {
      auto channel = in.channel("onEvent");
      if (channel) channel->send(R"("first words")");
      {
        std::unique_lock lock(mu_);
        ++runs_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
      if (channel) channel->send(R"("last words")");
      return json_text(answer_bytes_ == 0 ? std::string("done") : std::string(answer_bytes_, 'a'));
    });
  }
  void wait_until_running() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return runs_ > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  int runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  const size_t answer_bytes_;
  std::mutex mu_;
  std::condition_variable changed_;
  int runs_ = 0;
  bool released_ = false;
};

}  // namespace kivo_lib::commands::testing
