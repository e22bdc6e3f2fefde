// The page's relaunch end to end on this side of the exec: one relaunch per
// wish however often it is asked for, and a window closed while the
// relaunch waits for a command ends the program instead (no exec, nothing of
// the bridge used once it stops). The program file named here does not
// exist: an exec that should not happen fails and says so.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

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
#include "app/generation/render_gate.h"
#include "app/lib/single_instance.h"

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

// The payloads of the push path's entries named `name` after `cursor`, until
// `enough` says so (moving the cursor); what came when none comes within a
// hang bound.
std::vector<nlohmann::json> events_named(kivo_lib::bridge::PushEvents& events, uint64_t& cursor,
                                         std::string_view name,
                                         const std::function<bool(const std::vector<nlohmann::json>&)>& enough) {
  std::vector<nlohmann::json> found;
  while (!enough(found)) {
    const auto batch = events.after(cursor, std::chrono::seconds(60));
    if (batch.entries.empty()) break;
    cursor = batch.next;
    for (const std::string& entry : batch.entries) {
      const auto value = nlohmann::json::parse(entry);
      if (value.value("event", "") == name) found.push_back(value["payload"]);
    }
  }
  return found;
}

// The next restart-waiting notice (null when none comes within a hang bound).
nlohmann::json next_waiting(kivo_lib::bridge::PushEvents& events, uint64_t& cursor) {
  auto found = events_named(events, cursor, kivo_lib::bridge::kRestartWaitingEvent,
                            [](const std::vector<nlohmann::json>& seen) { return !seen.empty(); });
  return found.empty() ? nlohmann::json() : found.front();
}

bool names_the_render(const nlohmann::json& waiting) {
  return waiting.is_object() && waiting.value("render", false) == true;
}

// A bridge with a session file (a relaunch hands it over) serving `table`,
// the process's restart hooks set to it as the program sets them.
class RelaunchingBridge {
 public:
  explicit RelaunchingBridge(const kivo_lib::commands::CommandTable& table) {
    folder_ = (fs::temp_directory_path() / "kivo-relaunch-XXXXXX").string();
    EXPECT_NE(::mkdtemp(folder_.data()), nullptr);
    kivo_lib::bridge::BridgeOptions options;
    options.app_folder = folder_;
    options.session_file = folder_ + "/interface_sessions.json";
    bridge = std::make_unique<BridgeServer>(table, kivo_lib::commands::AppState{}, options);
    EXPECT_TRUE(bridge->start().ok());
    set_restart_handover([this] { return bridge->hand_over_on_exec({}, close_render_gate_for_exec); },
                         [this] { bridge->keep_after_failed_exec(); }, [this] { bridge->abort_hand_over(); });
  }
  ~RelaunchingBridge() {
    set_restart_handover(nullptr, nullptr);
    bridge.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  // Sends command `name` on a thread of its own; its status once answered.
  std::future<int> send(const std::string& name) {
    return std::async(std::launch::async, [this, name] {
      httplib::Client client(bridge->host(), bridge->port());
      client.set_read_timeout(std::chrono::seconds(60));
      auto reply = client.Post("/invoke/" + name,
                               {{std::string(kivo_lib::bridge::kSecretHeader), bridge->secret()}}, "{}",
                               "application/json");
      return reply ? reply->status : 0;
    });
  }

  std::unique_ptr<BridgeServer> bridge;

 private:
  std::string folder_;
};

// A command that runs until the test lets it end (a second one beside HeldCommand's).
struct Latch {
  std::promise<void> started, go;
  std::shared_future<void> going = go.get_future().share();
  void add_to(kivo_lib::commands::CommandTable& table, const std::string& name) {
    table.add(name, [this](const kivo_lib::commands::Invocation&) -> kivo::Result<std::string> {
      started.set_value();
      going.wait();
      return std::string("null");
    });
  }
};

// Renders go on while a relaunch waits for the commands under way (a
// model search the hub holds may take minutes). Once they have ended the
// render gate closes: no render starts, the running one ends while commands
// are still taken, then those taken meanwhile end, and only then does the
// hand-over stop taking commands; the push path names what it waits for at
// each step. The exec fails here (no program): the gate opens again.
TEST_F(RestartHooks, RendersGoOnWhileARelaunchWaitsForCommands) {
  auto& gate = kivo_lib::generation::render_gate();
  HeldCommand held;
  Latch later;
  kivo_lib::commands::CommandTable table;
  held.add_to(table);
  later.add_to(table, "later");
  RelaunchingBridge served(table);
  BridgeServer& bridge = *served.bridge;

  auto searched = served.send("held");
  held.wait_until_running();
  uint64_t cursor = bridge.events().last();
  std::promise<kivo::Status> outcome;
  auto ended = outcome.get_future();
  std::thread relaunch([&] { outcome.set_value(restart_in_place()); });
  EXPECT_EQ(next_waiting(bridge.events(), cursor),
            (nlohmann::json{{"commands", {"held"}}, {"render", false}}));

  // A render queued now starts (the queue's runner takes the gate).
  auto render = gate.try_enter();
  if (!render) {
    ADD_FAILURE() << "a render waits for the relaunch's commands";
    held.release();
    relaunch.join();
    return;
  }
  EXPECT_FALSE(gate.is_closed());

  // The search ends: the gate closes and the relaunch waits for the render.
  held.release();
  EXPECT_EQ(searched.get(), 200);
  const auto on_render = next_waiting(bridge.events(), cursor);
  EXPECT_TRUE(names_the_render(on_render)) << on_render;
  EXPECT_TRUE(gate.is_closed());
  EXPECT_FALSE(gate.try_enter()) << "no render starts once the commands have ended";
  // Commands are still taken; the relaunch waits for them too.
  auto taken = served.send("later");
  ASSERT_EQ(later.started.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  render.reset();
  EXPECT_EQ(next_waiting(bridge.events(), cursor), (nlohmann::json{{"commands", {"later"}}, {"render", false}}));
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_FALSE(gate.try_enter()) << "no render starts before the exec";
  later.go.set_value();
  EXPECT_EQ(taken.get(), 200);
  relaunch.join();

  const kivo::Status done = ended.get();
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().find("Restart failed"), std::string::npos) << done.error();
  EXPECT_EQ(held.runs(), 1);
  // The relaunch did not happen: renders start again, commands are taken.
  EXPECT_FALSE(gate.is_closed());
  EXPECT_TRUE(gate.try_enter());
  EXPECT_EQ(served.send("held").get(), 200);
}

// The window closes while a relaunch waits for the running render: the
// relaunch ends at once without an exec (however long the render still
// takes) and the render gate is open again.
TEST_F(RestartHooks, QuittingWhileTheHandOverWaitsForTheRenderEndsTheRelaunchAtOnce) {
  auto& gate = kivo_lib::generation::render_gate();
  kivo_lib::commands::CommandTable table;
  RelaunchingBridge served(table);
  auto render = gate.try_enter();
  ASSERT_TRUE(render);
  uint64_t cursor = served.bridge->events().last();
  auto outcome = std::async(std::launch::async, [] { return restart_in_place(); });
  const auto waiting = next_waiting(served.bridge->events(), cursor);
  EXPECT_TRUE(names_the_render(waiting)) << waiting;

  forbid_restarts();
  const bool ended = outcome.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the relaunch outlasts the quit until the render ends";
  EXPECT_FALSE(gate.is_closed());
  render.reset();
  const kivo::Status done = outcome.get();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "KIVO did not relaunch: it is quitting");
  EXPECT_EQ(::getenv(kivo_lib::bridge::kListenerVariable), nullptr) << "nothing is left for an exec";
}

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

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A relaunch whose exec fails undoes the instance guard's hand-over: the
// variable goes, the lock, the socket and the launches kept for the next
// image stay close-on-exec (lifted only for the exec itself), the mark goes,
// and this copy, which serves on, acts on the launch taken while the relaunch
// waited and then on the one that waited in the queue for the next image.
TEST_F(RestartHooks, AFailedExecGivesTheInstanceGuardBackAndAnswersTheLaunchThatWaited) {
  using kivo_lib::GuardOutcome;
  std::string folder = (fs::temp_directory_path() / "kivo-relaunch-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const fs::path config = fs::path(folder) / "config";
  fs::create_directories(config);
  auto first = kivo_lib::take_instance_guard(config, true, {{"/kivo"}, "/"});
  ASSERT_EQ(first.kind, GuardOutcome::Kind::First);
  kivo_lib::InstanceGuard& guard = *first.guard;
  std::mutex mu;
  std::vector<kivo_lib::SecondLaunch> received;
  guard.serve([&](const kivo_lib::SecondLaunch& launch) {
    std::lock_guard lock(mu);
    received.push_back(launch);
  });
  std::future<GuardOutcome> waited;
  std::vector<int> kept;
  set_restart_handover(
      [&] {
        guard.hold_launches_for_relaunch();
        const GuardOutcome taken = kivo_lib::take_instance_guard(config, true, {{"/kivo", "kivo://model/taken"}, "/"});
        EXPECT_EQ(taken.kind, GuardOutcome::Kind::HandedOver) << taken.message;
        if (auto paused = guard.pause_for_relaunch(); !paused) return paused;
        auto handed = guard.hand_over_on_exec();
        if (!handed) return kivo::Status(kivo::Error{handed.error()});
        kept = *handed;
        keep_through_exec(kept);
        const char* named = std::getenv(kivo_lib::kInstanceGuardVariable);
        EXPECT_EQ(named ? std::string(named) : "", std::to_string(kept.at(0)) + ":" + std::to_string(kept.at(1)) +
                                                       ":" + std::to_string(kept.at(2)));
        for (const int fd : kept) EXPECT_TRUE(close_on_exec(fd)) << "lifted before the exec: " << fd;
        // The kept launch, as the next image reads it.
        std::string bytes(4096, '\0');
        const ssize_t n = ::pread(kept.at(2), bytes.data(), bytes.size(), 0);
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        const auto held = kivo_lib::read_held_launches(bytes);
        EXPECT_TRUE(held && held->size() == 1 && held->at(0).arguments.at(1) == "kivo://model/taken");
        waited = std::async(std::launch::async, [&] {
          return kivo_lib::take_instance_guard(config, true, {{"/kivo", "kivo://model/a/b"}, "/"});
        });
        EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
            << "the launch did not wait for the relaunch";
        return kivo::Status::success();
      },
      [&] { guard.resume_after_relaunch(); });

  const kivo::Status restarted = restart_in_place();
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(restarted.error().rfind("Restart failed: ", 0), 0u) << restarted.error();
  EXPECT_EQ(std::getenv(kivo_lib::kInstanceGuardVariable), nullptr);
  ASSERT_EQ(kept.size(), 3u);
  for (const int fd : {kept[0], kept[1]}) EXPECT_TRUE(close_on_exec(fd)) << fd;
  ASSERT_TRUE(waited.valid());
  const GuardOutcome outcome = waited.get();
  EXPECT_EQ(outcome.kind, GuardOutcome::Kind::HandedOver) << outcome.message;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].arguments, (std::vector<std::string>{"/kivo", "kivo://model/taken"}));
    EXPECT_EQ(received[1].arguments, (std::vector<std::string>{"/kivo", "kivo://model/a/b"}));
  }
  EXPECT_EQ(fs::file_size(config / "instance.lock"), 0u) << "the relaunch mark stayed";
  first.guard.reset();
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace
