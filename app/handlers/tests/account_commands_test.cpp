// The worker, farm, network-render, account, user and payment commands
// through the command table against the fake service: what each one sends,
// what it answers, and what log-in and log-out do to the stored settings.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/command_table.h"
#include "app/commands/tests/command_test_support.h"
#include "app/handlers/admin.h"
#include "app/handlers/farm.h"
#include "app/handlers/network_render.h"
#include "app/handlers/user.h"
#include "app/handlers/worker.h"
#include "core/db/db_system.h"
#include "service-client/apis/farm_api.h"
#include "service-client/tests/fake_service_process.h"

namespace kivo_lib::handlers {
namespace {

using nlohmann::json;
namespace apis = kivo_art::apis;

struct Sent {
  std::string method;
  std::string path;
  std::optional<std::string> raw_query;
  std::optional<std::string> body;
  bool keyed;  // "X-API-Key" carried
};

struct CommandCase {
  std::string command;
  std::string args;
  std::optional<Sent> sent;  // none: nothing may be sent
  std::string answer;        // exact, or contained when `contains`
  bool error = false;
  bool contains = false;
};

class AccountCommands : public testing::Test {
 protected:
  void SetUp() override {
    setenv("KIVO_SERVICE_URL", fake.base_address().c_str(), 1);
    setenv("RUNPOD_POD_ID", "pod-7f3a", 1);
    worker::register_worker_commands(table);
    farm::register_farm_commands(table);
    network_render::register_network_render_commands(table);
    user::register_user_commands(table);
    admin::register_admin_commands(table);
    me = fake.add_user({{"email", "me@example.test"}, {"password", "pw-me"}, {"available", 100.0}});
    other = fake.add_user({{"email", "other@example.test"}});
    store_key(me.token);
  }
  void TearDown() override { unsetenv("RUNPOD_POD_ID"); }

  void store_key(const std::string& key) {
    (void)kivo_core::db_system::update_settings_with(home.system, [&](kivo_core::entities::KivoSettings& s) {
      s.rerorez_settings.api_key = key;
      return true;
    });
  }
  kivo_core::entities::KivoSettings settings() { return *kivo_core::db_system::get_kivo_settings(home.system); }

  kivo::Result<std::string> run(const std::string& command, const std::string& args,
                                commands::ChannelSink* sink = nullptr) {
    auto answer = table.invoke(command, commands::InvokePayload::json(json::parse(args)), home.state(), sink);
    EXPECT_TRUE(answer.has_value()) << command;
    return *answer;
  }

  void check(const CommandCase& c) {
    SCOPED_TRACE(c.command + " " + c.args);
    fake.clear_journal();
    auto answer = run(c.command, c.args);
    const std::string text = answer.ok() ? answer.value() : answer.error();
    EXPECT_EQ(!answer.ok(), c.error) << text;
    if (c.contains) {
      EXPECT_NE(text.find(c.answer), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, c.answer);
    }
    const json journal = fake.journal();
    if (!c.sent) {
      EXPECT_TRUE(journal.empty()) << journal.dump();
      return;
    }
    ASSERT_EQ(journal.size(), 1u) << journal.dump();
    const json& e = journal[0];
    EXPECT_EQ(e["method"], c.sent->method);
    EXPECT_EQ(e["path"], c.sent->path);
    if (c.sent->raw_query) EXPECT_EQ(e["raw_query"], *c.sent->raw_query);
    if (c.sent->body) EXPECT_EQ(e["body"], *c.sent->body);
    EXPECT_EQ(e["headers"].contains("x-api-key"), c.sent->keyed);
  }

  commands::testing::TempHome home;
  kivo_test::FakeServiceProcess fake;
  commands::CommandTable table;
  kivo_test::SeededUser me;
  kivo_test::SeededUser other;
};

TEST_F(AccountCommands, EveryCommandSendsItsRequestAndAnswers) {
  fake.put_worker({{"id", "w1"}, {"user_id", me.id}, {"status", "ACTIVE"}, {"name", "mine"}});
  fake.put_network_render({{"id", "nr1"}, {"user_id", me.id}, {"status", "QUEUED"},
                           {"render", {{"status", "QUEUED"}, {"img2imgstrength", 0.5}}}});
  fake.put_network_render({{"id", "nr2"}, {"user_id", me.id}, {"status", "FINISHED"},
                           {"render", {{"status", "QUEUED"}, {"img2imgstrength", 0.5}}}});
  fake.add_card({{"user_id", me.id}, {"stripe_id", "pm_9"}, {"brand", "visa"}, {"last_4", "4242"}});
  fake.add_profile_image({{"user_id", other.id}, {"name", "face.png"}, {"content", "PNG!"}});
  const std::string farm =
      apis::farm_api::farm_post(fake.configuration_with_key(me.token), kivo_art::models::CreateFarm{"Farm A", {}})->id;

  const CommandCase cases[] = {
      // workers
      {"worker_get_by_id", R"({"id":"w1"})", Sent{"GET", "/workers/w1", "", "", false}, R"("id":"w1")", false, true},
      {"my_workers", R"({"limit":10,"sortDirection":"DESC"})",
       Sent{"GET", "/workers", "limit=10&sort_direction=DESC", "", true}, R"("name":"mine")", false, true},
      {"worker_update", R"({"id":"w1","newWorker":{"farm_id":")" + farm + R"("}})",
       Sent{"PUT", "/workers/w1", "", R"({"farm_id":")" + farm + R"("})", true}, "null"},
      {"worker_delete", R"({"id":"a b/c"})", Sent{"DELETE", "/workers/a+b%2Fc", "", "", true},
       "error in response: status code 404 Not Found", true},
      {"worker_create", R"({"name":"cloud-1","kind":"CLOUD","cloudConfig":{"status":"REQUESTED","gpu":"A100"}})",
       Sent{"POST", "/worker", "",
            R"({"name":"cloud-1","gpu":"Mac","kind":"CLOUD","cloud_config":{"status":"REQUESTED","gpu":"A100"}})",
            true},
       R"("kind":"CLOUD")", false, true},
      {"worker_create", R"({"kind":"CLOUD"})", std::nullopt,
       "invalid args `name` for command `worker_create`: command worker_create missing required key name", true},
      // farms
      {"farm_create", R"({"name":"Farm B","farmId":"ignored","idleShutdownSecs":300})",
       Sent{"POST", "/farm", "", R"({"name":"Farm B","idle_shutdown_secs":300.0})", true}, R"("name":"Farm B")",
       false, true},
      {"my_farms", R"({"limit":10,"sortDirection":"ASC"})",
       Sent{"GET", "/farms", "_limit=10&_sort_direction=ASC", "", true}, R"("name":"Farm A")", false, true},
      {"my_farms", "{}", Sent{"GET", "/farms", "", "", true}, "[", false, true},
      {"farm_get_by_id", R"({"id":")" + farm + R"("})", Sent{"GET", "/farms/" + farm, "", "", false},
       R"("name":"Farm A")", false, true},
      {"farm_update", R"({"id":")" + farm + R"(","update":{"name":"Farm C"}})",
       Sent{"PUT", "/farms/" + farm, "", R"({"name":"Farm C"})", true}, "null"},
      {"farm_add_user", R"({"input":{"user_email":"other@example.test","farm_id":")" + farm + R"(","admin":false}})",
       Sent{"POST", "/farm-user", "",
            R"({"user_email":"other@example.test","farm_id":")" + farm + R"(","admin":false})", true},
       "null"},
      {"farm_add_user", R"({"input":{"user_email":"other@example.test","farm_id":"f"}})", std::nullopt,
       "missing field `admin`", true, true},
      {"farm_update_user_access",
       R"({"update":{"farm_id":")" + farm + R"(","user_id":")" + other.id + R"(","status":"INACTIVE"}})",
       Sent{"POST", "/farm-user-update", "",
            R"({"farm_id":")" + farm + R"(","user_id":")" + other.id + R"(","status":"INACTIVE"})", true},
       "null"},
      {"farm_delete", R"({"id":")" + farm + R"("})", Sent{"DELETE", "/farms/" + farm, "", "", true}, "null"},
      // network renders
      {"network_render_get_by_id", R"({"id":"nr1"})", Sent{"GET", "/network_renders/nr1", "", "", false},
       R"("id":"nr1")", false, true},
      {"network_render_get_all", R"({"limit":0,"search":""})",
       Sent{"GET", "/network_renders", "limit=0&search=", "", true}, "[]"},
      {"network_render_get_all_ids",
       R"({"limit":100,"sortField":"created_at","sortDirection":"ASC","searches":["QUEUED","RENDERING"],"searchFields":["status","status"]})",
       Sent{"GET", "/network_render_ids",
            "limit=100&sort_field=created_at&sort_direction=ASC&searches=QUEUED&searches=RENDERING&search_fields="
            "status&search_fields=status",
            "", true},
       R"(["nr1"])"},
      {"network_render_get_all_ids", R"({"searches":[]})", Sent{"GET", "/network_render_ids", "", "", true},
       R"(["nr1","nr2"])"},
      {"network_render_update", R"({"id":"nr1","input":{"status":"PAUSED"}})",
       Sent{"PUT", "/network_renders/nr1", "", R"({"status":"PAUSED"})", true}, "null"},
      {"network_render_delete", R"({"id":"nr2"})", Sent{"DELETE", "/network_renders/nr2", "", "", true}, "null"},
      {"network_render_create", R"({"input":{"render":{"status":"QUEUED","img2imgstrength":0.5,"pos":"a fox"}}})",
       Sent{"POST", "/network-render", "", R"({"render":{"status":"QUEUED","pos":"a fox","img2imgstrength":0.5}})",
            true},
       R"("status":"QUEUED")", false, true},
      {"network_render_create", R"({"input":{"render":{"status":"QUEUED"}}})", std::nullopt,
       "missing field `img2imgstrength`", true, true},
      {"network_render_create",
       R"({"input":{"render":{"status":"QUEUED","img2imgstrength":0.5,"img2img":"/no/such/source.png"}}})",
       std::nullopt,
       "the image-to-image source /no/such/source.png is neither in the app folder nor a file picked in the window",
       true, true},
      // account and users
      {"api_get_me", "{}", Sent{"GET", "/api-me", "", "", true}, R"("email":"me@example.test")", false, true},
      {"api_update_me", R"({"input":{"art_cloud":{"enabled":true}}})",
       Sent{"POST", "/api-me/update", "", R"({"art_cloud":{"enabled":true}})", true}, R"("art_cloud":{"enabled":true})",
       false, true},
      {"api_get_user_by_id", R"({"id":")" + other.id + R"("})", Sent{"GET", "/users/" + other.id, "", "", false},
       R"("email":"other@example.test")", false, true},
      {"get_all_users", R"({"sortDirection":"DESC"})", Sent{"GET", "/users", "sort_direction=DESC", "", true},
       "error in response: status code 403 Forbidden", true},
      {"api_get_profile_image", R"({"id":")" + other.id + R"("})",
       Sent{"GET", "/profile_image/" + other.id, "", "", false}, "[80,78,71,33]"},
      {"api_get_profile_image", R"({"id":"nobody"})", Sent{"GET", "/profile_image/nobody", "", "", false}, "[]",
       true},
      {"request_reset_password", R"({"input":{"email":"me@example.test"}})",
       Sent{"POST", "/password-reset", "", R"({"email":"me@example.test"})", false}, "null"},
      {"set_password", R"({"input":{"code":"wrong","new_password":"pw-2"}})",
       Sent{"POST", "/password-set", "", std::nullopt, false}, "error in response: status code 404 Not Found", true},
      {"api_register", R"({"input":{"email":"new@example.test","password":"pw-new"}})",
       Sent{"POST", "/register", "", R"({"email":"new@example.test","password":"pw-new"})", false},
       R"("email":"new@example.test")", false, true},
      // credits and payments
      {"api_payment_methods", "{}", Sent{"GET", "/api-payment-methods", "", "", true},
       R"([{"stripe_id":"pm_9","brand":"visa","last_4":"4242"}])"},
      {"api_create_payment_intent", R"({"input":{"amount":1200}})",
       Sent{"POST", "/api-create-payment-intent", "", R"({"amount":1200})", true},
       R"({"client_secret":"pi_1_secret_s3cr3t","payment_intent_id":"pi_1"})"},
      {"api_create_payment_intent", R"({"input":{"amount":12.5}})", std::nullopt, "invalid args `input`", true, true},
      {"api_update_payment_intent", R"({"input":{"payment_intent_id":"pi_1","amount":1000,"is_credit":false}})",
       Sent{"POST", "/api-update-payment-intent", "", R"({"payment_intent_id":"pi_1","amount":1000,"is_credit":false})",
            true},
       R"({"final_amount":1000,"surcharge":0})"},
      {"api_create_checkout_session", R"({"input":{"amount":12.5}})",
       Sent{"POST", "/api-create-checkout-session", "", R"({"amount":12.5})", true}, R"({"client_secret":"cs_)", false,
       true},
      {"api_transfer_credit", R"({"input":{"email":"other@example.test","amount":12.5}})",
       Sent{"POST", "/api-transfer-credits", "", R"({"email":"other@example.test","amount":12.5})", true}, "null"},
      {"api_create_payment_intent", R"({"input":{"amount":-5}})",
       Sent{"POST", "/api-create-payment-intent", "", R"({"amount":-5})", true},
       "error in response: status code 500 Internal Server Error", true},
  };
  testing::internal::CaptureStdout();
  for (const CommandCase& c : cases) check(c);
  const std::string printed = testing::internal::GetCapturedStdout();
  // Payment lines show the replies, never a client secret.
  EXPECT_NE(printed.find("payment_intent_id: \"pi_1\""), std::string::npos) << printed;
  EXPECT_EQ(printed.find("s3cr3t"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("cs_"), std::string::npos) << printed;
  EXPECT_NE(printed.find("** STRING \"error in response: status code 500 Internal Server Error\""), std::string::npos);
  EXPECT_EQ(printed.find("pw-new"), std::string::npos);
  // The profile image is kept in the renders folder.
  EXPECT_TRUE(std::filesystem::exists(home.path() + "/KIVO/renders/face.png"));
}

TEST_F(AccountCommands, LogInStoresOnlyTheKeyAndLogOutResetsTheSettings) {
  store_key("");
  (void)kivo_core::db_system::update_settings_with(home.system, [](kivo_core::entities::KivoSettings& s) {
    s.serve_render_worker = true;
    s.num_previews = 9;
    return true;
  });
  testing::internal::CaptureStdout();
  auto refused = run("api_login", R"({"input":{"email":"me@example.test","password":"wrong-pw"}})");
  EXPECT_EQ(refused.error(), "error in response: status code 401 Unauthorized");
  EXPECT_EQ(settings().rerorez_settings.api_key, "");
  auto accepted = run("api_login", R"({"input":{"email":"me@example.test","password":"pw-me"}})");
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(*accepted, "null");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(settings().rerorez_settings.api_key, me.token);
  EXPECT_EQ(settings().num_previews, 9u);
  EXPECT_EQ(settings().rerorez_settings.password, "");
  EXPECT_NE(printed.find("old kivo settings"), std::string::npos);
  EXPECT_NE(printed.find("new kivo settings"), std::string::npos);
  for (const std::string& secret : {me.token, std::string("pw-me"), std::string("wrong-pw")}) {
    EXPECT_EQ(printed.find(secret), std::string::npos) << secret;
  }

  // A wrong type names the field, never the value.
  auto mistyped = run("api_login", R"({"input":{"email":"me@example.test","password":123456789}})");
  EXPECT_EQ(mistyped.error().find("123456789"), std::string::npos) << mistyped.error();
  EXPECT_NE(mistyped.error().find("`password`"), std::string::npos) << mistyped.error();

  fake.clear_journal();
  auto out = run("api_logout", "{}");
  EXPECT_EQ(*out, "null");
  const json journal = fake.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["path"], "/logout");
  EXPECT_FALSE(journal[0]["headers"].contains("x-api-key"));
  EXPECT_EQ(settings(), kivo_core::entities::KivoSettings::defaults());

  // Logged out while the service cannot be reached: still logged out here.
  store_key(me.token);
  setenv("KIVO_SERVICE_URL", "http://127.0.0.1:1", 1);
  auto unreachable = run("api_logout", "{}");
  EXPECT_EQ(unreachable.error().rfind("error in http: ", 0), 0u) << unreachable.error();
  EXPECT_EQ(settings().rerorez_settings.api_key, "");
}

TEST_F(AccountCommands, RegisterLogInAndResetSendTheAddressAsItIsStored) {
  store_key("");
  auto sent_email = [&] {
    const json journal = fake.journal();
    EXPECT_EQ(journal.size(), 1u) << journal.dump();
    return journal.empty() ? std::string() : json::parse(journal[0]["body"].get<std::string>())["email"].get<std::string>();
  };
  fake.clear_journal();
  auto registered = run("api_register", R"({"input":{"email":"  New.User@Example.TEST ","password":"pw-Mixed-1"}})");
  ASSERT_TRUE(registered.ok()) << registered.error();
  EXPECT_EQ(sent_email(), "new.user@example.test");

  // Logged out, then in again with the address as typed.
  fake.clear_journal();
  auto in = run("api_login", R"({"input":{"email":"New.User@Example.TEST","password":"pw-Mixed-1"}})");
  ASSERT_TRUE(in.ok()) << in.error();
  EXPECT_EQ(sent_email(), "new.user@example.test");
  EXPECT_FALSE(settings().rerorez_settings.api_key.empty());

  fake.clear_journal();
  auto reset = run("request_reset_password", R"({"input":{"email":"\tNEW.user@example.test\u00a0"}})");
  ASSERT_TRUE(reset.ok()) << reset.error();
  EXPECT_EQ(sent_email(), "new.user@example.test");
}

TEST(AccountAddress, TrimsAndLowerCasesAsThePageDoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"  New.User@Example.TEST ", "new.user@example.test"},
      {"ann@x.io", "ann@x.io"},
      {"", ""},
      {" \t\n ", ""},
      // JavaScript's trim: no-break and ideographic spaces and the byte order mark, not NEL.
      {"\u00a0\u3000Ann@X.io\ufeff", "ann@x.io"},
      {"\u0085Ann@X.io", "\u0085ann@x.io"},
      {"\u00c9mile@\u00c9T\u00c9.fr", "\u00e9mile@\u00e9t\u00e9.fr"},
      {"\u0130nci@x.tr", "i\u0307nci@x.tr"},
      // Not UTF-8: ASCII letters are folded, other bytes kept.
      {"A\xff@B.c", "a\xff@b.c"},
  };
  for (const auto& [typed, stored] : cases) EXPECT_EQ(user::account_address(typed), stored) << typed;
}

// The requests of a journal as "METHOD path" lines, in order.
std::vector<std::string> requests(const json& journal) {
  std::vector<std::string> out;
  for (const auto& e : journal) out.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>());
  return out;
}

using Requests = std::vector<std::string>;

TEST_F(AccountCommands, APeerRegistrationRegistersThisMachine) {
  fake.clear_journal();
  // A cloud GPU is never asked for on behalf of a PEER worker.
  auto answer = run("worker_create",
                    R"({"name":"peer","kind":"PEER","cloudConfig":{"status":"REQUESTED","gpu":"A100"}})");
  ASSERT_TRUE(answer.ok()) << answer.error();
  const json worker = json::parse(*answer);
  EXPECT_EQ(worker["machine_id"], "pod-7f3a");
  EXPECT_EQ(worker["kind"], "PEER");
  EXPECT_EQ(worker["name"], "peer");

  const json journal = fake.journal();
  EXPECT_EQ(requests(journal), (Requests{"GET /workers_machine/pod-7f3a", "POST /worker"}));
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_FALSE(journal[0]["headers"].contains("x-api-key"));
  EXPECT_TRUE(journal[1]["headers"].contains("x-api-key"));
  const json body = json::parse(journal[1]["body"].get<std::string>());
  EXPECT_EQ(body["machine_id"], "pod-7f3a");
  EXPECT_EQ(body["kind"], "PEER");
  EXPECT_TRUE(body.contains("gpu"));
  EXPECT_FALSE(body.contains("cloud_config"));
  EXPECT_EQ(fake.state()["workers"][worker["id"].get<std::string>()]["machine_id"], "pod-7f3a");
}

TEST_F(AccountCommands, APeerRegistrationReplacesTheOldWorkerOnlyOnceTheNewOneExists) {
  const std::string farm =
      apis::farm_api::farm_post(fake.configuration_with_key(me.token), kivo_art::models::CreateFarm{"Farm A", {}})->id;
  fake.put_worker({{"id", "old"}, {"user_id", me.id}, {"machine_id", "pod-7f3a"}, {"status", "ACTIVE"},
                   {"name", "before"}, {"farm_id", farm}, {"peer_config", {{"serve_cloud", true}}}});
  fake.clear_journal();
  auto answer = run("worker_create", R"({"name":"peer","kind":"PEER"})");
  ASSERT_TRUE(answer.ok()) << answer.error();
  const json worker = json::parse(*answer);
  const json journal = fake.journal();
  EXPECT_EQ(requests(journal), (Requests{"GET /workers_machine/pod-7f3a", "POST /worker", "DELETE /workers/old"}));
  EXPECT_FALSE(fake.state()["workers"].contains("old"));
  // The new worker stays in the old one's cluster and keeps its peer setting.
  EXPECT_EQ(worker["farm_id"], farm);
  EXPECT_EQ(worker["peer_config"]["serve_cloud"], true);
  EXPECT_EQ(worker["machine_id"], "pod-7f3a");
}

TEST_F(AccountCommands, AFailedPeerRegistrationKeepsTheOldWorker) {
  struct Case {
    json fault;
    Requests sent;
    std::string error_start;
  };
  const Case cases[] = {
      // The creation is refused: the old worker stays, and the user is told.
      {{{"method", "POST"}, {"path", "/worker"}, {"status", 500}, {"body", "disk full"}},
       {"GET /workers_machine/pod-7f3a", "POST /worker"},
       "This machine could not be registered as a worker: disk full (its worker \"before\" was kept)"},
      // Whether a worker exists is unknown: nothing is created or deleted.
      {{{"method", "GET"}, {"path", "/workers_machine/pod-7f3a"}, {"status", 502}, {"body", "gateway"}},
       {"GET /workers_machine/pod-7f3a"},
       "This machine's worker could not be looked up, so nothing was changed: gateway"},
  };
  fake.put_worker({{"id", "old"}, {"user_id", me.id}, {"machine_id", "pod-7f3a"}, {"status", "ACTIVE"},
                   {"name", "before"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    fake.add_fault(c.fault);
    fake.clear_journal();
    auto answer = run("worker_create", R"({"name":"peer","kind":"PEER"})");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.error_start);
    EXPECT_EQ(requests(fake.journal()), c.sent);
    EXPECT_TRUE(fake.state()["workers"].contains("old"));
    EXPECT_EQ(fake.state()["workers"].size(), 1u);
  }
}

TEST_F(AccountCommands, AnOldWorkerThatCannotBeDeletedIsNamedInTheAnswer) {
  // This machine's old worker belongs to another account: the service
  // refuses its deletion, the new registration stands.
  fake.put_worker({{"id", "theirs"}, {"user_id", other.id}, {"machine_id", "pod-7f3a"}, {"status", "ACTIVE"},
                   {"name", "their worker"}});
  auto answer = run("worker_create", R"({"name":"mine","kind":"PEER"})");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().rfind("This machine is registered as worker \"mine\", but its previous worker "
                                 "\"their worker\" could not be removed (",
                                 0),
            0u)
      << answer.error();
  EXPECT_TRUE(fake.state()["workers"].contains("theirs"));
  EXPECT_EQ(fake.state()["workers"].size(), 2u);
}

TEST_F(AccountCommands, ThisMachinesComputeDescriptionAndMissingId) {
  kivo_lib::system::GpuInfo gpu;
  gpu.name = "Test CPU @ 3GHz";
  gpu.memory_info.total = 34359738368;  // 32 GiB
  auto created = worker::do_worker_create(home.system, std::string("w"), std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, [] { return std::string("m-1"); }, [&] { return gpu; });
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(created->machine_id, "m-1");
  EXPECT_EQ(created->gpu, "Test CPU @ 3GHz");
  EXPECT_EQ(created->memory, 32.0f);
  EXPECT_EQ(created->kind, kivo_art::models::WorkerKind::Peer);

  // Without a machine id nothing is sent: an empty id would name no machine.
  fake.clear_journal();
  auto refused = worker::do_worker_create(home.system, std::string("w"), std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, [] { return std::string(); }, [&] { return gpu; });
  EXPECT_EQ(refused.error(), "This machine has no machine id, so it cannot be registered as a worker.");
  EXPECT_TRUE(fake.journal().empty());
}

TEST_F(AccountCommands, ACloudRegistrationRefusedAnswersTheServicesBody) {
  fake.add_fault({{"method", "POST"}, {"path", "/worker"}, {"status", 422}, {"body", R"({"message":"no cloud"})"},
                  {"content_type", "application/json"}});
  auto refused = run("worker_create", R"({"name":"c","kind":"CLOUD"})");
  EXPECT_EQ(refused.error(), R"({"message":"no cloud"})");
}

TEST_F(AccountCommands, AFailedSourceUploadRemovesTheNetworkRender) {
  std::filesystem::create_directories(home.path() + "/KIVO/img2img");
  const std::string source = home.path() + "/KIVO/img2img/cat.png";
  std::ofstream(source) << "cat";
  fake.add_fault({{"method", "POST"}, {"path", "/network_renders_img2img"}, {"status", 500}, {"times", 1}});
  auto answer = run("network_render_create",
                    R"({"input":{"render":{"status":"QUEUED","img2imgstrength":0.5,"img2img":")" + source + R"("}}})");
  EXPECT_EQ(answer.error(),
            "the image-to-image source upload failed: error in response: status code 500 Internal Server Error");
  EXPECT_TRUE(fake.state()["network_renders"].empty());

  auto sent = run("network_render_create",
                  R"({"input":{"render":{"status":"QUEUED","img2imgstrength":0.5,"img2img2":")" + source + R"("}}})");
  ASSERT_TRUE(sent.ok()) << sent.error();
  const std::string id = json::parse(*sent)["id"];
  EXPECT_EQ(fake.state()["files"][id]["img2img2"][0]["content"], "cat");
  EXPECT_EQ(json::parse(*sent)["render"]["img2img2"], source);  // the sender's path stays
}

// The page's file scope, as the bridge answers it: the files it lists.
class ScopeSink : public commands::ChannelSink {
 public:
  explicit ScopeSink(std::set<std::string> admitted) : admitted_(std::move(admitted)) {}
  void channel_message(uint64_t, uint64_t, std::string) override {}
  void channel_end(uint64_t, uint64_t) override {}
  std::optional<bool> admits_file(const std::string& path) override { return admitted_.count(path) != 0; }

 private:
  std::set<std::string> admitted_;
};

// A source is uploaded only from the page's file scope: the app folder and
// the files the user picked. Anything else readable is refused before the
// service hears of it.
TEST_F(AccountCommands, SourcesComeOnlyFromThePagesFileScope) {
  const std::string app = home.path() + "/KIVO";
  std::filesystem::create_directories(app + "/img2img");
  std::filesystem::create_directories(home.path() + "/elsewhere");
  std::ofstream(app + "/img2img/in.png") << "inside";
  std::ofstream(home.path() + "/elsewhere/picked.png") << "picked";
  std::ofstream(home.path() + "/elsewhere/secret.png") << "secret";
  std::filesystem::create_symlink(home.path() + "/elsewhere/secret.png", app + "/img2img/link.png");
  const auto create = [](const std::string& source) {
    return R"({"input":{"render":{"status":"QUEUED","img2imgstrength":0.5,"img2img":")" + source + R"("}}})";
  };
  const auto refusal = [](const std::string& source) {
    return "the image-to-image source " + source + " is neither in the app folder nor a file picked in the window";
  };
  ScopeSink picked({home.path() + "/elsewhere/picked.png"});
  struct Case {
    std::string source;
    commands::ChannelSink* sink;
    std::optional<std::string> uploaded;  // none: refused, nothing sent
  } cases[] = {
      {app + "/img2img/in.png", nullptr, "inside"},                 // no bridge: the app folder
      {home.path() + "/elsewhere/secret.png", nullptr, std::nullopt},
      {app + "/img2img/link.png", nullptr, std::nullopt},           // a link leading out
      {home.path() + "/elsewhere/picked.png", &picked, "picked"},   // the bridge admits it
      {home.path() + "/elsewhere/secret.png", &picked, std::nullopt},
      // A missing file outside gets the same answer as one that is there.
      {home.path() + "/elsewhere/missing.png", nullptr, std::nullopt},
      {home.path() + "/elsewhere/missing.png", &picked, std::nullopt},
      {app + "/img2img/missing.png", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + (c.sink ? " (bridge)" : ""));
    fake.clear_journal();
    auto answer = run("network_render_create", create(c.source), c.sink);
    if (!c.uploaded) {
      EXPECT_EQ(answer.error(), refusal(c.source));
      EXPECT_TRUE(fake.journal().empty()) << fake.journal().dump();
      continue;
    }
    ASSERT_TRUE(answer.ok()) << answer.error();
    const std::string id = json::parse(*answer)["id"];
    EXPECT_EQ(fake.state()["files"][id]["img2img"][0]["content"], *c.uploaded);
  }
  // A file in scope that cannot be read is named as such, and nothing is sent.
  const std::string gone = home.path() + "/elsewhere/gone.png";
  ScopeSink admits_gone({gone});
  fake.clear_journal();
  auto answer = run("network_render_create", create(gone), &admits_gone);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().rfind("the image-to-image source " + gone + " cannot be read", 0), 0u) << answer.error();
  EXPECT_TRUE(fake.journal().empty()) << fake.journal().dump();
}

}  // namespace
}  // namespace kivo_lib::handlers
