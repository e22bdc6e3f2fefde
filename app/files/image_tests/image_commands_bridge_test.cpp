// The image commands on the wire: the interface bridge serving the program's
// command table on a temporary home, answering JSON or the error text.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/bridge/bridge_client.h"
#include "app/bridge/interface_bridge.h"
#include "app/commands/tests/command_test_support.h"
#include "image_fixtures.h"

namespace kivo_lib::files {
namespace {

namespace fs = std::filesystem;

class ImageCommandsOverTheBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto served = bridge::serve_interface(home_.queue, home_.system);
    ASSERT_TRUE(served.ok()) << served.error();
    server_ = std::move(*served);
    client_ = std::make_unique<bridge::BridgeClient>(server_->port(), server_->secret(), server_->host());
  }

  static std::string args(const nlohmann::json& value) { return value.dump(); }

  commands::testing::TempHome home_;
  std::unique_ptr<bridge::BridgeServer> server_;
  std::unique_ptr<bridge::BridgeClient> client_;
};

TEST_F(ImageCommandsOverTheBridge, AnswersAndErrorsAsTheInterfaceReceivesThem) {
  const fs::path videos = testing::script_fixtures("tools/image/mp4_fixtures.py", "--ffmpeg");
  const fs::path images = testing::script_fixtures("tools/image/image_tool_references.py");

  const auto size = client_->invoke("get_image_metadata", args({{"input", (videos / "h264_1080p.mp4").string()}}));
  EXPECT_EQ(size.status, 200);
  EXPECT_EQ(size.body, R"({"height":1080,"width":1920})");

  const auto refused = client_->invoke("get_image_metadata", args({{"input", (videos / "no_moov.mp4").string()}}));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(), "moov not found");

  const auto resized = client_->invoke(
      "image_resize",
      args({{"path", (images / "rgb.png").string()}, {"nwidth", 512}, {"nheight", 512}, {"filter", "CatmullRom"}}));
  const fs::path expected = fs::path(home_.path()) / "KIVO" / "resized" / "rgb-_512x512.png";
  EXPECT_EQ(resized.status, 200);
  EXPECT_EQ(resized.body, nlohmann::json(expected.string()).dump());
  const auto pixels = testing::read_png(expected.string());
  EXPECT_EQ(pixels.width, 512u);
  EXPECT_EQ(pixels.height, 512u);

  const auto bad_sigma =
      client_->invoke("gaussian_blur", args({{"path", (images / "rgb.png").string()}, {"sigma", "8"}}));
  EXPECT_FALSE(bad_sigma.ok());
  EXPECT_NE(bad_sigma.error_text().find("invalid args `sigma` for command `gaussian_blur`"), std::string::npos)
      << bad_sigma.error_text();
  const auto negative = client_->invoke(
      "image_resize", args({{"path", (images / "rgb.png").string()}, {"nwidth", -4}, {"nheight", 4}, {"filter", "x"}}));
  EXPECT_NE(negative.error_text().find("invalid args `nwidth`"), std::string::npos) << negative.error_text();

  const auto record = client_->invoke("png_load_metadata", args({{"path", (images / "rgb.png").string()}}));
  EXPECT_EQ(record.error_text(), "no metadata");
}

}  // namespace
}  // namespace kivo_lib::files
