// Shared by the bridge tests: the fixture front end (embedded by the same
// script as the program's), and a bridge that serves it with a temporary
// home whose app folder is <home>/KIVO.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "app/bridge/asset_table.h"
#include "app/bridge/bridge_server.h"
#include "app/commands/tests/command_test_support.h"

namespace kivo_lib::bridge::testing {

const AssetTable& fixture_assets();

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file of the fixture front end, by its key ("/index.html").
inline std::string fixture_file(const std::string& key) { return read_bytes(std::string(KIVO_FIXTURE_DIST) + key); }

inline PolicyHosts test_policy_hosts() {
  return {{"https://js.card.example"}, {"https://api.card.example"}, {"https://frames.card.example"}};
}

inline constexpr std::chrono::milliseconds kTestBodyTimeout = std::chrono::minutes(10);

class ServedBridge : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start().ok()); }

  BridgeOptions options() const {
    BridgeOptions o;
    o.assets = &fixture_assets();
    o.app_folder = home_.path() + "/KIVO";
    o.policy_hosts = test_policy_hosts();
    // These tests are about limits and access, not the body deadline (the
    // transport's tests check that): a test given a small share of a busy
    // machine must not meet it first.
    o.body_timeout = kTestBodyTimeout;
    return o;
  }

  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server_.port());
    c->set_url_encode(false);
    c->set_decompress(false);
    return c;
  }

  std::string origin() const { return server_.address(); }

  kivo_lib::commands::testing::TempHome home_;
  std::atomic<int> runs_ = 0;
  kivo_lib::commands::CommandTable table_ = kivo_lib::commands::testing::probe_table(&runs_);
  BridgeServer server_{table_, home_.state(), options()};
};

}  // namespace kivo_lib::bridge::testing
