// The start-up actions of the command line, run as kivo child processes
// against the fake service: which action runs, what it sends and prints,
// the exit status, and that no password, key or token ever shows.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "app/network_render/tests/network_test_support.h"
#include "app/tests/child_process.h"
#include "core/db/db.h"
#include "core/db/db_system.h"
#include "platform/build_paths.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kDeadline = 90s;
const std::string kProgram = kivo_build::binary_dir() + "/app/kivo";

class StartupActions : public testing::Test {
 protected:
  void SetUp() override {
    me = fake.add_user({{"email", "me@example.test"}, {"password", "pw-Secret-1"}, {"token", "key-Token-77"}});
    fake.put_worker({{"id", "w1"}, {"user_id", me.id}, {"machine_id", "pod-start"}, {"status", "INACTIVE"}});
    fs::create_directories(dir.app() + "config");
  }

  void log_in_beforehand() {
    auto system = kivo_core::db::Database::open(dir.app() + "config/" + std::string(kivo_core::db_system::kSystemFileName));
    kivo_test::store_api_key(system, me.token);
  }

  kivo_core::entities::KivoSettings stored_settings() {
    auto system = kivo_core::db::Database::open(dir.app() + "config/" + std::string(kivo_core::db_system::kSystemFileName));
    return *kivo_core::db_system::get_kivo_settings(system);
  }

  std::map<std::string, std::string> environment() const {
    return {{"HOME", dir.home()},
            {"SHELL", "/bin/sh"},
            {"PATH", "/usr/bin:/bin"},
            {"KIVO_SERVICE_URL", fake.base_address()},
            {"RUNPOD_POD_ID", "pod-start"},
            {"HF_HOME", dir.home() + "/hf"},
            {"PASSWORD_FILE", dir.home() + "/password.txt"}};
  }

  // Runs kivo to its end; standard input from the password file.
  std::unique_ptr<kivo_test::ChildProcess> run(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$PASSWORD_FILE\"", kProgram};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    kivo_test::write_bytes(dir.home() + "/password.txt", password_on_stdin);
    return std::make_unique<kivo_test::ChildProcess>(argv, environment());
  }

  int finish(kivo_test::ChildProcess& child) {
    auto status = child.wait_for_exit(kDeadline);
    EXPECT_TRUE(status.has_value());
    outputs += child.out() + child.err();
    return status.value_or(-1);
  }

  std::vector<json> sent() {
    std::vector<json> out;
    for (const auto& e : fake.journal()) out.push_back(e);
    return out;
  }

  void TearDown() override {
    for (const std::string& secret : {std::string("pw-Secret-1"), std::string("key-Token-77"),
                                      std::string("hf_secretToken"), std::string("wrong-Pass-2")}) {
      EXPECT_EQ(outputs.find(secret), std::string::npos) << secret << " in:\n" << outputs;
    }
  }

  kivo_test::FakeServiceProcess fake;
  kivo_test::TempAppDir dir;
  kivo_test::SeededUser me;
  std::string password_on_stdin;
  std::string outputs;
};

bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

TEST_F(StartupActions, OnlyTheFirstOneShotActionGivenRuns) {
  // Hub token before log-in.
  auto child = run({"--install-hf-token", "hf_secretToken", "--login", "me@example.test,pw-Secret-1"});
  EXPECT_TRUE(exited_zero(finish(*child)));
  EXPECT_NE(child->out().find("Ok(())"), std::string::npos) << child->out();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(kivo_test::read_bytes(dir.home() + "/hf/token"), "hf_secretToken");

  // Log-in before the farm list and the worker registration.
  child = run({"--list-farms", "--create-worker", "w,f", "--login", "me@example.test,pw-Secret-1,ignored"});
  EXPECT_TRUE(exited_zero(finish(*child)));
  auto requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api-login");
  EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>())["password"], "pw-Secret-1");
  EXPECT_EQ(stored_settings().rerorez_settings.api_key, me.token);
  EXPECT_EQ(child->out().find("KIVO server started"), std::string::npos);

  // The farm list before the worker registration.
  fake.clear_journal();
  child = run({"--create-worker", "w,f", "--list-farms"});
  EXPECT_TRUE(exited_zero(finish(*child)));
  requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/farms");
  EXPECT_EQ(requests[0]["raw_query"], "_search=ACTIVE&_search_field=status");
  EXPECT_NE(child->out().find("[]"), std::string::npos);
}

TEST_F(StartupActions, ThePasswordCanComeOnStandardInput) {
  password_on_stdin = "pw-Secret-1\n";
  auto child = run({"--login", "me@example.test"});
  EXPECT_TRUE(exited_zero(finish(*child)));
  EXPECT_NE(child->out().find("Ok(())"), std::string::npos) << child->out();
  EXPECT_EQ(stored_settings().rerorez_settings.api_key, me.token);

  password_on_stdin = "wrong-Pass-2\n";
  child = run({"--login", "me@example.test"});
  EXPECT_TRUE(exited_zero(finish(*child)));
  EXPECT_NE(child->out().find("Err(\"error in response: status code 401 Unauthorized\")"), std::string::npos)
      << child->out();
  EXPECT_EQ(stored_settings().rerorez_settings.api_key, me.token);
}

TEST_F(StartupActions, TheLogInAddressIsSentAsTheAccountIsStored) {
  auto child = run({"--login", " Me@Example.TEST,pw-Secret-1"});
  EXPECT_TRUE(exited_zero(finish(*child)));
  EXPECT_NE(child->out().find("Ok(())"), std::string::npos) << child->out();
  auto requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>())["email"], "me@example.test");
  EXPECT_EQ(stored_settings().rerorez_settings.api_key, me.token);
}

TEST_F(StartupActions, WorkerRegistrationFromTheCommandLine) {
  log_in_beforehand();
  auto child = run({"--create-worker", ""});
  EXPECT_TRUE(exited_zero(finish(*child)));
  EXPECT_NE(child->out().find("create worker is empty"), std::string::npos);
  // This machine is registered anew; its old worker goes once the new one exists.
  EXPECT_NE(child->out().find("create worker for farm Ok(Worker {"), std::string::npos) << child->out();
  EXPECT_FALSE(fake.state()["workers"].contains("w1"));
  ASSERT_EQ(fake.state()["workers"].size(), 1u) << child->out() << fake.state()["workers"].dump();
  const json registered = fake.state()["workers"].begin().value();
  EXPECT_EQ(registered["machine_id"], "pod-start");
  EXPECT_EQ(registered["kind"], "PEER");

  fake.clear_journal();
  child = run({"--create-worker", "only-a-name"});
  EXPECT_TRUE(exited_zero(finish(*child)));
  EXPECT_NE(child->out().find("create worker needs the form worker_name,farm_id"), std::string::npos);
  EXPECT_TRUE(sent().empty());

  child = run({"--create-worker", "name,farm-9"});
  EXPECT_TRUE(exited_zero(finish(*child)));
  EXPECT_NE(child->out().find("name \"name\" and farm \"farm-9\""), std::string::npos);
  // The service knows no farm "farm-9": the registration fails and the
  // machine keeps the worker it has.
  EXPECT_NE(child->out().find(
                R"x(create worker for farm Err("This machine could not be registered as a worker: \"Farm not found\" )x"
                R"x((its worker \"w2\" was kept)"))x"),
            std::string::npos)
      << child->out();
  EXPECT_EQ(fake.state()["workers"].size(), 1u);
}

TEST_F(StartupActions, SettingActionsChangeTheSettingsAndStartUpGoesOn) {
  log_in_beforehand();
  auto child = run({"--headless", "--download-images", "false", "--serve", "true", "--serve-art-cloud", "true"});
  ASSERT_TRUE(child->wait_for_stdout_line("KIVO server started. ** Headless mode", kDeadline)) << child->out();
  EXPECT_EQ(child->out().find("no create woker"), std::string::npos);
  EXPECT_NE(child->out().find("serve art cloud"), std::string::npos);
  child->signal_and_wait(SIGTERM, kDeadline);
  outputs += child->out() + child->err();

  bool worker_put = false;
  bool art_cloud = false;
  for (const json& e : sent()) {
    if (e["method"] == "PUT" && e["path"] == "/workers/w1" &&
        e["body"] == R"({"status":"ACTIVE","status_comfy":"INACTIVE"})") {
      worker_put = true;
    }
    if (e["path"] == "/api-me/update" && e["body"] == R"({"art_cloud":{"enabled":true}})") art_cloud = true;
  }
  EXPECT_TRUE(worker_put);
  EXPECT_TRUE(art_cloud);
  const auto settings = stored_settings();
  EXPECT_EQ(settings.auto_download_images, false);
  EXPECT_TRUE(settings.serve_render_worker);
  EXPECT_TRUE(fake.state()["users"][me.id]["art_cloud"]["enabled"].get<bool>());
}

TEST_F(StartupActions, AServingSwitchTheServiceRefusesIsReportedAndStartUpGoesOn) {
  log_in_beforehand();
  fake.add_fault({{"method", "PUT"}, {"path", "/workers/w1"}, {"status", 500}, {"times", 1}});
  auto child = run({"--headless", "--serve", "true"});
  ASSERT_TRUE(child->wait_for_stdout_line("KIVO server started. ** Headless mode", kDeadline)) << child->out();
  EXPECT_NE(child->out().find("serving switch not sent to the service: worker update failed: error in response: "
                              "status code 500 Internal Server Error"),
            std::string::npos)
      << child->out();
  child->signal_and_wait(SIGTERM, kDeadline);
  outputs += child->out() + child->err();
}

}  // namespace
