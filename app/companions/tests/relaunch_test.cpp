// The page's relaunch end to end on this side of the exec: one relaunch per
// wish however often it is asked for, and a window closed while the
// relaunch waits for a command ends the program instead (no exec, nothing of
// the bridge used once it stops). The program file named here does not
// exist: an exec that should not happen fails and says so.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/tests/held_command.h"
#include "app/bridge/bridge_server.h"
#include "app/bridge/listener_handover.h"
#include "app/companions/companion_commands.h"
#include "app/companions/process_control.h"

namespace {

using namespace kivo_lib::companions;
namespace fs = std::filesystem;
using kivo_lib::bridge::BridgeServer;

constexpr const char* kNoProgram = "/nonexistent/kivo";

// Restart hooks of a test; they are put back however the test ends.
class RestartHooks : public ::testing::Test {
 protected:
  void SetUp() override { remember_launch({kNoProgram}, kNoProgram); }
  void TearDown() override {
    set_restart_handover(nullptr, nullptr);
    set_restart_failure_notice(nullptr);
    allow_restarts();
    ::unsetenv(kivo_lib::bridge::kListenerVariable);
  }
};

kivo::Result<nlohmann::json> ask_restart(BridgeServer& bridge, const nlohmann::json& args) {
  auto answer = bridge.framework_commands().invoke("plugin:process|restart",
                                                   kivo_lib::commands::InvokePayload::json(args), {}, nullptr);
  if (!answer) return kivo::Error{"no such command"};
  if (!*answer) return kivo::Error{answer->error()};
  return nlohmann::json::parse(answer->value());
}

// The page asks the launch it knows to relaunch. Sent again after that
// launch stopped taking commands, the request reaches the next launch, which
// starts no second relaunch; a request naming no launch, or this one, does.
TEST_F(RestartHooks, ARequestNamingAnotherLaunchStartsNoRelaunch) {
  std::mutex mu;
  std::condition_variable changed;
  int hand_overs = 0;
  int told = 0;
  // Each relaunch stops at its hand-over here, so nothing execs.
  set_restart_handover(
      [&] {
        std::lock_guard lock(mu);
        ++hand_overs;
        return kivo::Status(kivo::Error{"stopped before the exec"});
      },
      nullptr);
  set_restart_failure_notice([&](const std::string&) {
    std::lock_guard lock(mu);
    ++told;
    changed.notify_all();
  });
  kivo_lib::commands::CommandTable table;
  BridgeServer old_launch(table, {});
  BridgeServer next_launch(table, {});
  Companions old_services, next_services;
  register_companion_commands(old_launch, old_services);
  register_companion_commands(next_launch, next_services);
  ASSERT_NE(old_launch.launch_id(), next_launch.launch_id());

  struct Case {
    const char* what;
    BridgeServer* asked;
    nlohmann::json args;
    bool restarts;
  };
  const std::vector<Case> cases = {
      {"the launch the page knows", &old_launch, {{"launch", old_launch.launch_id()}}, true},
      {"sent again, reaching the next launch", &next_launch, {{"launch", old_launch.launch_id()}}, false},
      {"no launch named (the updater, older pages)", &next_launch, nlohmann::json::object(), true},
      {"the next launch by its own id", &next_launch, {{"launch", next_launch.launch_id()}}, true},
  };
  for (const Case& c : cases) {
    int before = 0;
    {
      std::lock_guard lock(mu);
      before = hand_overs;
    }
    const auto answer = ask_restart(*c.asked, c.args);
    ASSERT_TRUE(answer) << c.what << ": " << answer.error();
    EXPECT_EQ((*answer)["restarting"], c.restarts) << c.what;
    if (c.restarts) {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return told == before + 1; });
    } else {
      // A relaunch begun by the request would be under way now, or done.
      const kivo::Status own = restart_in_place();
      ASSERT_FALSE(own.ok());
      EXPECT_EQ(own.error(), "KIVO did not relaunch and serves on as before: stopped before the exec") << c.what;
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return told == before + 1; });
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(hand_overs, before + 1) << c.what;
  }
  const auto malformed = ask_restart(next_launch, {{"launch", 7}});
  EXPECT_FALSE(malformed);
}

using kivo_lib::commands::testing::HeldCommand;

// The window closes while a relaunch waits for a command: the relaunch ends
// without an exec, forbid_restarts returns only once it has left the
// hand-over (the bridge may then stop), the command still answers its
// caller, and no relaunch begins afterwards.
TEST_F(RestartHooks, QuittingWhileTheHandOverWaitsEndsTheRelaunchWithoutAnExec) {
  std::string folder = (fs::temp_directory_path() / "kivo-relaunch-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  HeldCommand held;
  kivo_lib::commands::CommandTable table;
  held.add_to(table);
  kivo_lib::bridge::BridgeOptions options;
  options.app_folder = folder;
  options.session_file = folder + "/interface_sessions.json";
  auto bridge = std::make_unique<BridgeServer>(table, kivo_lib::commands::AppState{}, options);
  ASSERT_TRUE(bridge->start().ok());
  set_restart_handover([&bridge] { return bridge->hand_over_on_exec(); },
                       [&bridge] { bridge->keep_after_failed_exec(); }, [&bridge] { bridge->abort_hand_over(); });
  std::mutex mu;
  std::vector<std::string> told;
  set_restart_failure_notice([&](const std::string& why) {
    std::lock_guard lock(mu);
    told.push_back(why);
  });

  std::promise<int> answered;
  std::thread caller([&] {
    httplib::Client client(bridge->host(), bridge->port());
    client.set_read_timeout(std::chrono::seconds(60));
    auto reply = client.Post("/invoke/held", {{std::string(kivo_lib::bridge::kSecretHeader), bridge->secret()}},
                             "{}", "application/json");
    answered.set_value(reply ? reply->status : 0);
  });
  held.wait_until_running();
  uint64_t cursor = bridge->events().last();
  kivo::Status outcome;
  std::thread relaunch([&] { outcome = restart_in_place(); });
  // The hand-over waits for the command (it says so on the push path).
  bool waiting = false;
  while (!waiting) {
    const auto batch = bridge->events().after(cursor, std::chrono::seconds(60));
    if (batch.entries.empty()) break;  // none within a hang bound
    cursor = batch.next;
    for (const std::string& entry : batch.entries) {
      waiting = waiting || nlohmann::json::parse(entry).value("event", "") == kivo_lib::bridge::kRestartWaitingEvent;
    }
  }
  EXPECT_TRUE(waiting);

  forbid_restarts();
  // What run() does next once the window closed: the bridge stops.
  held.release();
  auto answer = answered.get_future();
  EXPECT_EQ(answer.get(), 200) << "the command under way still answers its caller";
  caller.join();
  bridge->stop();
  relaunch.join();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "KIVO did not relaunch: it is quitting");
  EXPECT_EQ(held.runs(), 1);
  EXPECT_EQ(::getenv(kivo_lib::bridge::kListenerVariable), nullptr) << "nothing is left for an exec";
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(told.empty()) << "a quitting program tells its page nothing";
  }
  // No relaunch begins any more.
  const kivo::Status later = restart_in_place();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), "KIVO did not relaunch: it is quitting");
  bridge.reset();
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace
