#include "platform/hub/hub_token.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/hub/hub_client.h"
#include "platform/hub/tests/hub_test_support.h"

namespace kivo::hub {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(HubToken, TrimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode_space(" \t\nhf_abc\r\n  "), "hf_abc");
  EXPECT_EQ(trim_unicode_space("\u00a0\u3000hf_abc\u2028"), "hf_abc");
  EXPECT_EQ(trim_unicode_space("hf a b"), "hf a b");
  EXPECT_EQ(trim_unicode_space(" \u2003 "), "");
  EXPECT_EQ(trim_unicode_space("\u00e9t\u00e9"), "\u00e9t\u00e9");
}

TEST(HubToken, ReadsTheTokenFile) {
  TempDir dir;
  struct Case {
    std::string content;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"hf_secret", "hf_secret"},
      {"hf_secret\n   ", "hf_secret"},
      {"  \n\t ", std::nullopt},
      {"", std::nullopt},
      {"hf_\xff\xfe", std::nullopt},  // not UTF-8
      {"hf_" + std::string(kMaxTokenFileBytes, 'a'), std::nullopt},  // no token is that long
      {"  hf_" + std::string(kMaxTokenFileBytes - 8, 'a') + "\n", "hf_" + std::string(kMaxTokenFileBytes - 8, 'a')},
  };
  for (const auto& c : cases) {
    write_file(dir.path() / "token", c.content);
    EXPECT_EQ(read_token_file(dir.path() / "token"), c.token) << c.content;
  }
  EXPECT_EQ(read_token_file(dir.path() / "missing"), std::nullopt);
  // Only a regular file is read: a device never ends, a pipe would wait.
  EXPECT_EQ(read_token_file("/dev/zero"), std::nullopt);
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_token_file(dir.path() / "pipe"), std::nullopt);
  EXPECT_EQ(read_token_file(dir.path()), std::nullopt);
}

TEST(HubToken, MaskKeepsTheLastFourCharacters) {
  EXPECT_EQ(mask_token("hf_abcdefgh"), "*******efgh");
  EXPECT_EQ(mask_token("abcd"), "****");
  EXPECT_EQ(mask_token("abc"), "***");
  EXPECT_EQ(mask_token(""), "");
  EXPECT_EQ(mask_token("\u00e9\u00e9\u00e9\u00e9\u00e9x"), "**\u00e9\u00e9\u00e9x");
}

TEST(HubToken, OnlyVisibleAsciiAndBlanksFitAHeader) {
  EXPECT_TRUE(token_fits_header("hf_AbC123-_."));
  EXPECT_FALSE(token_fits_header("hf_abc\r\nX-Injected: 1"));
  EXPECT_FALSE(token_fits_header("hf\tabc"));
  EXPECT_FALSE(token_fits_header("hf\x7f"));
  EXPECT_FALSE(token_fits_header("hf_\u00e9"));
}

TEST(HubToken, AClientWithAControlCharacterInTheTokenIsRefusedWithoutEchoingIt) {
  HubOptions o;
  o.endpoint = "http://127.0.0.1:1";
  o.cache_dir = "/nonexistent";
  o.token = "hf_topsecret\nX-Evil: 1";
  auto client = HubClient::create(o);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().rfind("Invalid header value", 0), 0u) << client.error();
  EXPECT_EQ(client.error().find("topsecret"), std::string::npos);
}

TEST(HubToken, TheDefaultClientReadsTheTokenFileOfHfHome) {
  TempDir dir;
  testing::CleanHubEnv clean;
  ScopedEnv home("HF_HOME", dir.path().string());
  write_file(dir.path() / "token", "  hf_fromfile \n");
  auto options = HubOptions::from_env();
  ASSERT_TRUE(options.ok()) << options.error();
  EXPECT_EQ(options->token, "hf_fromfile");
  EXPECT_EQ(options->cache_dir, dir.path() / "hub");
}

TEST(HubToken, TheDefaultClientFailsForATokenFileWithAnInnerLineBreak) {
  TempDir dir;
  testing::CleanHubEnv clean;
  ScopedEnv home("HF_HOME", dir.path().string());
  write_file(dir.path() / "token", "hf_one\nhf_two");
  auto client = HubClient::from_env();
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().find("hf_one"), std::string::npos);
}

TEST(HubToken, AGivenClientIsKeptElseTheDefaultOneIsMade) {
  TempDir dir;
  testing::CleanHubEnv clean;
  ScopedEnv home("HF_HOME", dir.path().string());
  write_file(dir.path() / "token", "hf_fromfile");
  HubOptions options;
  options.endpoint = "http://127.0.0.1:9";
  options.cache_dir = dir.path() / "given";
  auto given = HubClient::create(options);
  ASSERT_TRUE(given.ok()) << given.error();
  auto kept = HubClient::given_or_from_env(&*given);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept->options().cache_dir, dir.path() / "given");
  EXPECT_FALSE(kept->options().token.has_value());
  auto made = HubClient::given_or_from_env(nullptr);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->options().cache_dir, dir.path() / "hub");
  EXPECT_EQ(made->options().token, "hf_fromfile");
  // The default client's failure comes back as is.
  write_file(dir.path() / "token", "hf_one\nhf_two");
  EXPECT_FALSE(HubClient::given_or_from_env(nullptr).ok());
  EXPECT_TRUE(HubClient::given_or_from_env(&*given).ok());
}

}  // namespace
}  // namespace kivo::hub
