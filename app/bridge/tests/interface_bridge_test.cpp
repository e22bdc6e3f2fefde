// The program's bridge: every available command, served with the handles.
#include <gtest/gtest.h>

#include "app/bridge/bridge_client.h"
#include "app/bridge/interface_bridge.h"
#include "app/commands/tests/command_test_support.h"

namespace kivo_lib::bridge {
namespace {

TEST(InterfaceBridge, ServesTheCommandTableWithTheDatabases) {
  // Declared before the server so that it is destroyed after it; the server is given this home's
  // queue and system handles.
  commands::testing::TempHome home;
  auto server = serve_interface(home.queue, home.system);
  // Must stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(server.ok()) << server.error();
  BridgeClient client((*server)->port(), (*server)->secret(), (*server)->host());
  const auto settings = client.call("get_kivo_settings");
  ASSERT_TRUE(settings.ok()) << settings.error();
  EXPECT_TRUE(nlohmann::json::parse(*settings).contains("render_location"));
  // Called without arguments, so the required `file` key is missing. The whole text is compared,
  // so rewording either half of the message fails here.
  EXPECT_EQ(client.call("vae_encode_decode").error(),
            "invalid args `file` for command `vae_encode_decode`: command vae_encode_decode missing required key file");
}

}  // namespace
}  // namespace kivo_lib::bridge
