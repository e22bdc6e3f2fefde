// The hub commands under HF_HUB_OFFLINE: none sends anything to the hub,
// each says why it cannot answer, and what the local cache holds still
// answers. The same commands reach the same hub once the switch is off.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/huggingface/cache_commands.h"
#include "app/huggingface/repo_commands.h"
#include "app/huggingface/search_client.h"
#include "app/huggingface/tests/hub_command_fixture.h"
#include "platform/hub/hub_request.h"

namespace kivo_lib::huggingface {
namespace {

using kivo::hub::kOfflineRefusal;
using kivo::hub::testing::FakeFile;
using kivo::hub::testing::FakeRepo;
using kivo::hub::testing::ScopedEnv;

template <typename R>
std::string error_of(const R& result) {
  return result.ok() ? std::string() : result.error();
}

class OfflineCommands : public HubCommandTest {
 protected:
  OfflineCommands() {
    hub_.add_repo("o/n", FakeRepo().add("a.txt", FakeFile::text("a")).add("w.bin", FakeFile::text("w", true)));
    hub_.set_search_reply(200, R"([{"id":"o/n"}])");
  }

  struct Command {
    const char* name;
    std::function<std::string()> run;  // the error text, empty on success
    std::string offline_error;
  };

  std::vector<Command> hub_commands() const {
    const std::string refused = "request error: " + std::string(kOfflineRefusal);
    return {
        {"hf_list_models",
         [] { return error_of(hf_list_models(*parse_models_list_params(R"({"search":"private words"})"))); },
         "HTTP error: " + std::string(kOfflineRefusal)},
        {"hf_repo_files", [] { return error_of(hf_repo_files("o/n")); }, refused},
        {"hf_repo_info", [] { return error_of(hf_repo_info("o/n")); }, refused},
        {"hf_file_info", [] { return error_of(hf_file_info("w.bin", "o/n")); }, refused},
        {"hf_model_info", [] { return error_of(hf_model_info("o/n")); }, refused},
        {"hf_download_file", [] { return error_of(hf_download_file("o/n", "w.bin")); },
         "Cannot find \"w.bin\" of \"o/n\" in the local cache and " + std::string(kOfflineRefusal)},
    };
  }
};

TEST_F(OfflineCommands, NoHubCommandSendsAnythingAndEachSaysWhy) {
  // The library's true values, in any case.
  for (const char* on : {"1", "ON", "yes", "True"}) {
    ScopedEnv offline("HF_HUB_OFFLINE", on);
    for (const auto& command : hub_commands()) {
      hub_.clear_journal();
      ::testing::internal::CaptureStdout();
      const std::string error = command.run();
      ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(error, command.offline_error) << command.name << " with HF_HUB_OFFLINE=" << on;
      EXPECT_TRUE(hub_.journal().empty()) << command.name << " with HF_HUB_OFFLINE=" << on;
    }
  }
  // Online, the same commands reach the hub.
  for (const auto& command : hub_commands()) {
    hub_.clear_journal();
    ::testing::internal::CaptureStdout();
    const std::string error = command.run();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "") << command.name;
    EXPECT_FALSE(hub_.journal().empty()) << command.name;
  }
}

TEST_F(OfflineCommands, TheCacheStillAnswersOffline) {
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(error_of(hf_download_file("o/n", "a.txt")), "");
  ::testing::internal::GetCapturedStdout();
  ScopedEnv offline("HF_HUB_OFFLINE", "1");
  hub_.clear_journal();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(error_of(hf_download_file("o/n", "a.txt")), "");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("a.txt"), std::string::npos) << out;
  auto listed = list_huggingface_cache();
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(*listed, std::vector<std::string>{(cache() / "models--o--n").string()});
  EXPECT_TRUE(hf_repo_to_local_folder("o/n").ok());
  EXPECT_TRUE(hub_.journal().empty());
}

}  // namespace
}  // namespace kivo_lib::huggingface
