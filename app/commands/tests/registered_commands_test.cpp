// The registered commands through the table, with real handlers on
// temporary databases: names, argument texts and answers as the interface
// receives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "app/commands/command_catalog.h"
#include "app/commands/registered_commands.h"
#include "command_test_support.h"
#include "app/generation/dispatch/engine_module.h"
#include "app/pictures/worker_confinement.h"
#include "core/entities/queue.h"

namespace kivo_lib::commands {
namespace {

using testing::TempHome;

struct Answer {
  bool declined = false;
  bool ok = false;
  std::string text;
};

class RegisteredCommands : public ::testing::Test {
 protected:
  Answer call(const std::string& name, const std::string& args = "{}") {
    auto answer = interface_command_table().invoke(name, InvokePayload::json(nlohmann::json::parse(args)),
                                                   state_);
    if (!answer) return {true, false, ""};
    if (*answer) return {false, true, answer->value()};
    return {false, false, answer->error()};
  }

  static std::string render_json(const std::string& prompt) {
    kivo_core::entities::RenderModelV3 render;
    render.status = "QUEUED";
    render.pos = prompt;
    render.steps = 4;
    render.pipeline = "SDXL";
    return render.to_json_text();
  }

  TempHome home_;
  AppState state_ = home_.state();
};

TEST_F(RegisteredCommands, EveryRegisteredNameIsAnInterfaceCommand) {
  const auto names = interface_command_table().names();
  for (const auto& name : names) EXPECT_TRUE(is_interface_command(name)) << name;
  const std::set<std::string> expected = {
      "get_kivo_settings", "update_kivo_settings", "generate", "get_queue", "get_render", "update_render",
      "delete_render", "system_info", "get_huggingface_token", "set_huggingface_token", "list_huggingface_cache",
      "hf_file_info", "hf_repo_info", "hf_repo_files", "hf_model_info", "hf_download_file",
      "hf_repo_to_local_folder", "hf_list_models", "app_dir", "list_dir", "list_directories", "list_render_dir",
      "list_loras_dir", "list_app_sub_dir", "list_render_directories", "move_to_project", "create_render_project",
      "delete_render_file", "delete_file", "delete_directory", "file_metadata", "open_file_in_app", "open_finder",
      "reset_venv",
      "get_image_metadata", "png_load_metadata", "add_noise_to_image", "image_resize", "find_edges", "luma_map",
      "gaussian_blur", "invert_image", "rotate_image", "vae_encode_decode", "chat",
      "network_render_create", "network_render_update", "network_render_get_by_id", "network_render_get_all",
      "network_render_get_all_ids", "network_render_delete", "worker_create", "worker_delete", "my_workers",
      "worker_get_by_id", "worker_update", "farm_create", "my_farms", "farm_get_by_id", "farm_update",
      "farm_add_user", "farm_update_user_access", "farm_delete", "api_login", "api_register", "api_get_me",
      "api_update_me", "api_logout", "set_password", "request_reset_password", "api_get_user_by_id", "get_all_users",
      "api_get_profile_image", "api_transfer_credit", "api_create_checkout_session", "api_create_payment_intent",
      "api_update_payment_intent", "api_payment_methods"};
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);

  const auto all = interface_command_names();
  const std::set<std::string_view> unique(all.begin(), all.end());
  EXPECT_EQ(unique.size(), all.size()) << "a name is listed twice";
}

TEST_F(RegisteredCommands, EveryInterfaceCommandIsRegistered) {
  for (std::string_view name : interface_command_names()) {
    EXPECT_NE(interface_command_table().find(name), nullptr) << name;
  }
  // Its argument is checked before any engine work.
  EXPECT_EQ(call("vae_encode_decode").text,
            "invalid args `file` for command `vae_encode_decode`: command vae_encode_decode missing required key file");
}

// Malformed paths, before any engine work.
TEST_F(RegisteredCommands, TheRoundTripRefusesAMalformedSource) {
  struct Case {
    std::string file, text;
  } cases[] = {
      {"cat.png", "path outside the app folder: cat.png"},
      {"", "path outside the app folder: "},
      {std::string("/tmp/a\0b.png", 12), "path outside the app folder: /tmp/a\\0b.png"},
  };
  for (const Case& c : cases) {
    const Answer answer = call("vae_encode_decode", nlohmann::json{{"file", c.file}}.dump());
    EXPECT_FALSE(answer.ok) << c.file;
    EXPECT_EQ(answer.text, c.text);
  }
}

// Without a bridge the round trip reads only inside the app folder: the
// picture is written beside its source, so a source elsewhere would let the
// page write beside any file. Refused before the engine module is opened.
TEST_F(RegisteredCommands, TheRoundTripReadsOnlyInsideTheAppFolder) {
  namespace fs = std::filesystem;
  const fs::path scratch = fs::path(home_.path()) / "scratch";
  fs::create_directories(scratch);
  // No engine module: a source that passes gets as far as opening it.
  const fs::path no_module = scratch / "no-engines.so";
  generation::set_engine_module_path(no_module);
  const fs::path canary = scratch / "canary.png";
  std::ofstream(canary) << "canary";
  const fs::path renders = fs::path(home_.path()) / "KIVO" / "renders";
  const fs::path link = renders / "linked.png";
  fs::create_symlink(canary, link);
  const fs::path inside = renders / "inside.png";
  std::ofstream(inside) << "not decoded before the engine";

  const auto outside = [](const fs::path& p) { return "path outside the app folder: " + p.string(); };
  struct Case {
    fs::path file;
    std::string text;
  } refused[] = {
      {canary, outside(canary)},
      // A link in the app folder to a file outside it.
      {link, outside(link)},
      // A missing file outside answers as an existing one does.
      {scratch / "absent.png", outside(scratch / "absent.png")},
      {renders / ".." / ".." / "scratch" / "canary.png", outside(renders / ".." / ".." / "scratch" / "canary.png")},
  };
  for (const Case& c : refused) {
    const Answer answer = call("vae_encode_decode", nlohmann::json{{"file", c.file.string()}}.dump());
    EXPECT_FALSE(answer.ok) << c.file;
    EXPECT_EQ(answer.text, c.text);
  }
  std::ifstream kept(canary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "canary");
  EXPECT_FALSE(fs::exists(canary.string() + "-vae-enc-dec.png"));
  EXPECT_FALSE(fs::exists(link.string() + "-vae-enc-dec.png"));
  EXPECT_FALSE(generation::engine_module_loaded());

  // A picture in the app folder passes on to the engine module.
  const Answer accepted = call("vae_encode_decode", nlohmann::json{{"file", inside.string()}}.dump());
  EXPECT_FALSE(accepted.ok);
  EXPECT_NE(accepted.text.find(no_module.string()), std::string::npos) << accepted.text;
  // A missing one inside is named as missing, not as outside.
  const Answer missing = call("vae_encode_decode", nlohmann::json{{"file", (renders / "gone.png").string()}}.dump());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text.find("outside"), std::string::npos) << missing.text;
  EXPECT_EQ(missing.text.find(no_module.string()), std::string::npos) << missing.text;
}

TEST_F(RegisteredCommands, GetRenderArgumentErrors) {
  EXPECT_EQ(call("get_render").text,
            "invalid args `id` for command `get_render`: command get_render missing required key id");
  EXPECT_EQ(call("get_render", R"({"id":12})").text,
            "invalid args `id` for command `get_render`: invalid type: integer `12`, expected a string");
}

TEST_F(RegisteredCommands, GenerateThenReadTheQueue) {
  const Answer generated = call("generate", R"({"render":)" + render_json("a red fox") + "}");
  ASSERT_TRUE(generated.ok) << generated.text;
  EXPECT_EQ(generated.text.front(), '"');
  EXPECT_NE(generated.text.find(home_.path() + "/KIVO/renders/"), std::string::npos) << generated.text;

  const Answer queue = call("get_queue", R"({"unused":true})");
  ASSERT_TRUE(queue.ok) << queue.text;
  const auto list = nlohmann::json::parse(queue.text);
  ASSERT_EQ(list.size(), 1u);
  const std::string id = list[0]["id"].get<std::string>();
  EXPECT_EQ(list[0]["pos"], "a red fox");

  const Answer one = call("get_render", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(one.ok) << one.text;
  EXPECT_EQ(nlohmann::json::parse(one.text), list[0]);

  auto changed = list[0];
  changed["status"] = "PAUSED";
  const Answer updated = call("update_render", R"({"render":)" + changed.dump() + "}");
  EXPECT_EQ(updated.text, "null");
  EXPECT_EQ(nlohmann::json::parse(call("get_render", R"({"id":")" + id + R"("})").text)["status"], "PAUSED");

  EXPECT_EQ(call("delete_render", R"({"id":")" + id + R"("})").text, "null");
  EXPECT_EQ(call("get_queue").text, "[]");
  EXPECT_EQ(call("get_render", R"({"id":")" + id + R"("})").text, "Get Render Not Found " + id);
}

TEST_F(RegisteredCommands, ARenderTheRecordReaderRefusesNeverReachesTheQueue) {
  const Answer refused = call("generate", R"({"render":{"steps":"many"}})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text.rfind("invalid args `render` for command `generate`: ", 0), 0u) << refused.text;
  EXPECT_EQ(call("get_queue").text.find("many"), std::string::npos);
}

TEST_F(RegisteredCommands, SettingsRoundTrip) {
  const Answer settings = call("get_kivo_settings");
  ASSERT_TRUE(settings.ok) << settings.text;
  auto record = nlohmann::json::parse(settings.text);
  record["num_previews"] = 5;
  record["comfy_url"] = "http://127.0.0.1:8188";
  EXPECT_EQ(call("update_kivo_settings", R"({"newSettings":)" + record.dump() + "}").text, "null");
  const auto stored = nlohmann::json::parse(call("get_kivo_settings").text);
  EXPECT_EQ(stored["num_previews"], 5);
  EXPECT_EQ(stored["comfy_url"], "http://127.0.0.1:8188");

  EXPECT_EQ(call("update_kivo_settings", R"({"settings":{}})").text,
            "invalid args `newSettings` for command `update_kivo_settings`: command update_kivo_settings missing "
            "required key newSettings");
}

TEST_F(RegisteredCommands, SystemInfoAnswersARecord) {
  const Answer info = call("system_info");
  ASSERT_TRUE(info.ok) << info.text;
  const auto record = nlohmann::json::parse(info.text);
  EXPECT_TRUE(record.contains("machine_id"));
  EXPECT_TRUE(record.contains("kivo_version"));
  // What Settings shows of the picture workers: the text KIVO logs of them.
  ASSERT_TRUE(record["picture_workers"].is_string()) << info.text;
  EXPECT_EQ(record["picture_workers"], kivo_lib::pictures::confinement_in_use());
}

TEST_F(RegisteredCommands, HubCacheCommandsAnswerTextsAndLists) {
  const std::string hf_home = home_.path() + "/hf";
  ::setenv("HF_HOME", hf_home.c_str(), 1);
  std::filesystem::create_directories(hf_home + "/hub/models--org--name/snapshots/abc");

  const Answer cache = call("list_huggingface_cache");
  ASSERT_TRUE(cache.ok) << cache.text;
  EXPECT_TRUE(nlohmann::json::parse(cache.text).is_array());

  const Answer folder = call("hf_repo_to_local_folder", R"({"reponame":"org/name"})");
  ASSERT_TRUE(folder.ok) << folder.text;
  EXPECT_NE(nlohmann::json::parse(folder.text).get<std::string>().find("snapshots/abc"), std::string::npos);
  EXPECT_EQ(call("hf_repo_to_local_folder", R"({"reponame":"org/other"})").text, "not found");

  EXPECT_EQ(call("hf_list_models", R"({"params":{"limit":"ten"}})").text.rfind(
                "invalid args `params` for command `hf_list_models`: invalid type: string \"ten\"", 0),
            0u);
  ::unsetenv("HF_HOME");
}

}  // namespace
}  // namespace kivo_lib::commands
