// vae_encode_decode through the interface bridge, the round trip running in
// the program's engine module on a random full-size SD3 autoencoder in a
// temporary offline hub cache: the answer is the written picture (at the
// input's size) beside the input, which the page may then load; a failure is
// the command's error and writes nothing. The input must be in the page's
// file scope: the app folder, or a file the user picked.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "app/bridge/bridge_client.h"
#include "app/bridge/interface_bridge.h"
#include "app/commands/tests/command_test_support.h"
#include "app/generation/dispatch/engine_module.h"
#include "app/generation/render_gate.h"
#include "core/models/stable_diffusion_3/tests/sd3_vae_test_checkpoint.h"
#include "core/tensor/image_io.h"
#include "platform/tensor/tensor.h"

namespace kivo_lib::commands {
namespace {

namespace fs = std::filesystem;

class VaeRoundTripBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hub_home_ = new fs::path(fs::temp_directory_path() / ("kivo-vae-bridge-" + std::to_string(::getpid())));
    fs::remove_all(*hub_home_);
    auto written = kivo_test::write_sd3_vae_checkpoint(*hub_home_ / "hub");
    if (!written) setup_error_ = new std::string(written.error());
    ::setenv("HF_HOME", hub_home_->c_str(), 1);
    ::setenv("HF_HUB_OFFLINE", "1", 1);
    generation::set_engine_module_path(KIVO_ENGINE_MODULE);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*hub_home_);
    delete hub_home_;
  }
  void SetUp() override {
    ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
    auto server = bridge::serve_interface(home_.queue, home_.system);
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = std::move(*server);
    client_.emplace(server_->port(), server_->secret(), server_->host());
    // Outside the app folder, as a file dropped on the window may be.
    pictures_ = fs::path(home_.path()) / "pictures";
    fs::create_directories(pictures_);
  }
  // As the window's file dialog or a drop records it.
  void pick(const std::string& path) { server_->picked_files().remember(path); }

  int asset_status(const std::string& path) {
    httplib::Client http(server_->host(), server_->port());
    auto reply = http.Get("/asset?path=" + httplib::detail::encode_query_param(path),
                          {{std::string(bridge::kSecretHeader), server_->secret()}});
    return reply ? reply->status : 0;
  }
  bool any_output() const {
    for (const auto& entry : fs::directory_iterator(pictures_))
      if (entry.path().string().ends_with("-vae-enc-dec.png")) return true;
    return false;
  }

  static inline fs::path* hub_home_ = nullptr;
  static inline std::string* setup_error_ = nullptr;
  testing::TempHome home_;
  std::unique_ptr<bridge::BridgeServer> server_;
  std::optional<bridge::BridgeClient> client_;
  fs::path pictures_;
};

TEST_F(VaeRoundTripBridge, AnswersThePictureWrittenBesideTheInput) {
  const std::string input = (pictures_ / "cat.png").string();
  auto pixels = at::randint(0, 256, {3, 40, 56}, at::kByte);
  ASSERT_TRUE(kivo_core::files::save_image(pixels, input).ok());
  pick(input);
  const std::string expected = input + "-vae-enc-dec.png";
  EXPECT_NE(asset_status(expected), 200);

  auto answer = client_->call("vae_encode_decode", nlohmann::json{{"file", input}}.dump());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(nlohmann::json::parse(*answer), expected);
  auto image = kivo_core::files::image_to_tensor(expected, kivo::tensor::DType::F32);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->sizes().vec(), (std::vector<int64_t>{1, 3, 40, 56}));
  // The Tech Lab shows it through the asset route.
  EXPECT_EQ(asset_status(expected), 200);
}

// The image commands' output rule: a link at the output's name is replaced
// by the picture, and what it pointed to stays as it was.
TEST_F(VaeRoundTripBridge, ALinkAtTheOutputNameIsReplacedNotWrittenThrough) {
  const std::string input = (pictures_ / "cat.png").string();
  auto pixels = at::randint(0, 256, {3, 32, 32}, at::kByte);
  ASSERT_TRUE(kivo_core::files::save_image(pixels, input).ok());
  pick(input);
  const std::string target = home_.path() + "/elsewhere.png";
  std::ofstream(target) << "keep me";
  const std::string output = input + "-vae-enc-dec.png";
  fs::create_symlink(target, output);

  auto answer = client_->call("vae_encode_decode", nlohmann::json{{"file", input}}.dump());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_FALSE(fs::is_symlink(output));
  EXPECT_TRUE(kivo_core::files::image_to_tensor(output, kivo::tensor::DType::F32).ok());
  std::ifstream kept(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
}

TEST_F(VaeRoundTripBridge, FailureIsTheCommandsErrorAndWritesNothing) {
  const std::string not_an_image = (pictures_ / "notes.png").string();
  std::ofstream(not_an_image) << "not a picture";
  pick(not_an_image);
  for (const std::string& input : {(pictures_ / "absent.png").string(), not_an_image}) {
    SCOPED_TRACE(input);
    const auto reply = client_->invoke("vae_encode_decode", nlohmann::json{{"file", input}}.dump());
    EXPECT_EQ(reply.status, 400);
    EXPECT_FALSE(reply.error_text().empty());
    EXPECT_EQ(reply.error_text().find("-vae-enc-dec.png"), std::string::npos) << reply.error_text();
    EXPECT_FALSE(any_output());
    EXPECT_NE(asset_status(input + "-vae-enc-dec.png"), 200);
  }
}

// Asked once a relaunch has stopped renders (the render gate is closed), the
// round trip does not start and is answered as a request the relaunch never
// took (503), which the page sends again to the relaunched program; asked
// again once renders go on, it runs.
TEST_F(VaeRoundTripBridge, AskedWhileARelaunchStoppedRendersItIsNotRunAndSentAgain) {
  const std::string input = (pictures_ / "cat.png").string();
  auto pixels = at::randint(0, 256, {3, 24, 24}, at::kByte);
  ASSERT_TRUE(kivo_core::files::save_image(pixels, input).ok());
  pick(input);
  auto& gate = generation::render_gate();
  gate.close_and_wait();
  const auto refused = client_->invoke("vae_encode_decode", nlohmann::json{{"file", input}}.dump());
  gate.reopen();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.error_text(), "KIVO is restarting");
  EXPECT_FALSE(any_output());
  const auto again = client_->invoke("vae_encode_decode", nlohmann::json{{"file", input}}.dump());
  EXPECT_EQ(again.status, 200) << again.error_text();
  EXPECT_TRUE(any_output());
}

// A picture in the app folder needs no picking.
TEST_F(VaeRoundTripBridge, AnAppFolderPictureRoundTrips) {
  const fs::path renders = fs::path(home_.path()) / "KIVO" / "renders";
  const std::string input = (renders / "cat.png").string();
  auto pixels = at::randint(0, 256, {3, 24, 40}, at::kByte);
  ASSERT_TRUE(kivo_core::files::save_image(pixels, input).ok());
  auto answer = client_->call("vae_encode_decode", nlohmann::json{{"file", input}}.dump());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(nlohmann::json::parse(*answer), input + "-vae-enc-dec.png");
  EXPECT_EQ(asset_status(input + "-vae-enc-dec.png"), 200);
}

// A file the user did not pick, outside the app folder or reached through a
// link in it, is refused with the same answer whether it exists or not,
// and nothing is written beside it.
TEST_F(VaeRoundTripBridge, AFileOutsideThePagesScopeIsRefused) {
  const fs::path canary = pictures_ / "canary.png";
  auto pixels = at::randint(0, 256, {3, 16, 16}, at::kByte);
  ASSERT_TRUE(kivo_core::files::save_image(pixels, canary.string()).ok());
  const fs::path link = fs::path(home_.path()) / "KIVO" / "renders" / "linked.png";
  fs::create_symlink(canary, link);
  for (const fs::path& input : {canary, link, pictures_ / "absent.png"}) {
    SCOPED_TRACE(input);
    const auto reply = client_->invoke("vae_encode_decode", nlohmann::json{{"file", input.string()}}.dump());
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.error_text(), "path outside the app folder: " + input.string());
  }
  EXPECT_FALSE(any_output());
  EXPECT_FALSE(fs::exists(link.string() + "-vae-enc-dec.png"));
}

}  // namespace
}  // namespace kivo_lib::commands
