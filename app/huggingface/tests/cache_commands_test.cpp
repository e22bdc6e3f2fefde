#include "app/huggingface/cache_commands.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/huggingface/tests/hub_command_fixture.h"

namespace kivo_lib::huggingface {
namespace {

namespace fs = std::filesystem;
using kivo::hub::testing::read_file;
using kivo::hub::testing::ScopedEnv;
using kivo::hub::testing::write_file;

class CacheCommands : public HubCommandTest {
 protected:
  void make_folder(const fs::path& p, std::chrono::seconds age) {
    fs::create_directories(p);
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  }
  mode_t mode_of(const fs::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
};

TEST_F(CacheCommands, ListsVisibleFoldersNewestFirst) {
  make_folder(cache() / "models--a--b", std::chrono::hours(1));
  make_folder(cache() / "models--c--d", std::chrono::minutes(1));
  make_folder(cache() / ".locks", std::chrono::seconds(1));
  write_file(cache() / "plain-file", "x");
  auto list = list_huggingface_cache();
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(*list, (std::vector<std::string>{(cache() / "models--c--d").string(), (cache() / "models--a--b").string()}));
}

TEST_F(CacheCommands, AMissingCacheFolderIsCreatedAndEmpty) {
  ASSERT_FALSE(fs::exists(cache()));
  auto list = list_huggingface_cache();
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(fs::is_directory(cache()));
}

TEST_F(CacheCommands, WithoutAHubHomeTheListingFails) {
  ScopedEnv home("HF_HOME", (dir_.path() / "no" / "such").string());
  EXPECT_FALSE(list_huggingface_cache().ok());
  EXPECT_FALSE(fs::exists(dir_.path() / "no"));
}

TEST_F(CacheCommands, RepoToLocalFolderAnswersTheNewestSnapshot) {
  make_folder(cache() / "models--a--b" / "snapshots" / "s1", std::chrono::hours(2));
  make_folder(cache() / "models--a--b" / "snapshots" / "s2", std::chrono::hours(1));
  const std::string newest = (cache() / "models--a--b" / "snapshots" / "s2").string();
  EXPECT_EQ(hf_repo_to_local_folder("a/b").value(), newest);
  EXPECT_EQ(hf_repo_to_local_folder("a/b/c").value(), newest);
}

TEST_F(CacheCommands, RepoToLocalFolderNotFound) {
  EXPECT_EQ(hf_repo_to_local_folder("x/y").error(), "not found");
  EXPECT_FALSE(fs::exists(cache() / "models--x--y"));
  fs::create_directories(cache() / "models--e--f" / "snapshots");
  EXPECT_EQ(hf_repo_to_local_folder("e/f").error(), "not found");
  auto no_slash = hf_repo_to_local_folder("gpt2");
  ASSERT_FALSE(no_slash.ok());
  EXPECT_NE(no_slash.error(), "not found");
}

TEST_F(CacheCommands, GetTokenAnswersTheMaskedToken) {
  write_file(hf_home() / "token", "hf_abcdefgh\n   ");
  EXPECT_EQ(get_huggingface_token().value(), "*******efgh");
}

TEST_F(CacheCommands, NoToken) {
  EXPECT_EQ(get_huggingface_token().error(), "No Token");
  write_file(hf_home() / "token", " \n\t ");
  EXPECT_EQ(get_huggingface_token().error(), "No Token");
  write_file(hf_home() / "token", "\xff\xfe");
  EXPECT_EQ(get_huggingface_token().error(), "No Token");
}

TEST_F(CacheCommands, SetTokenStoresItByteForByteOwnerOnly) {
  write_file(hf_home() / "token", "old-and-longer-token");
  chmod((hf_home() / "token").c_str(), 0644);
  ::testing::internal::CaptureStdout();
  kivo::Status s = set_huggingface_token(" hf_new_token");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(read_file(hf_home() / "token"), " hf_new_token");
  EXPECT_EQ(mode_of(hf_home() / "token"), 0600u);
  EXPECT_EQ(get_huggingface_token().value(), "********oken");
  EXPECT_EQ(out.find("hf_new_token"), std::string::npos) << out;
  EXPECT_NE(out.find("token path \"" + (hf_home() / "token").string() + "\""), std::string::npos) << out;
}

TEST_F(CacheCommands, SetEmptyTokenChangesNothing) {
  write_file(hf_home() / "token", "hf_keep");
  EXPECT_TRUE(set_huggingface_token("").ok());
  EXPECT_EQ(read_file(hf_home() / "token"), "hf_keep");
}

TEST_F(CacheCommands, SetTokenCreatesAMissingHubHome) {
  fs::path home = dir_.path() / "fresh";
  ScopedEnv env("HF_HOME", home.string());
  ASSERT_TRUE(set_huggingface_token("hf_x").ok());
  EXPECT_EQ(read_file(home / "token"), "hf_x");
  EXPECT_EQ(mode_of(home), 0700u);
}

TEST_F(CacheCommands, SetTokenWithoutTheHubHomesParent) {
  fs::path home = dir_.path() / "missing" / "hf";
  ScopedEnv env("HF_HOME", home.string());
  EXPECT_EQ(set_huggingface_token("hf_x").error(), "Error creating token file");
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
}

TEST_F(CacheCommands, SetTokenRefusesTokensThatCannotBeSent) {
  write_file(hf_home() / "token", "hf_keep");
  for (const char* bad : {"hf_a\nX-Injected: 1", "hf_\x01", "hf_\u00e9"}) {
    kivo::Status s = set_huggingface_token(bad);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().find("hf_a"), std::string::npos);
  }
  EXPECT_EQ(read_file(hf_home() / "token"), "hf_keep");
  // Surrounding white space, as pasted, is fine.
  EXPECT_TRUE(set_huggingface_token("hf_pasted\n").ok());
  EXPECT_EQ(get_huggingface_token().value(), "*****sted");
}


TEST_F(CacheCommands, SetTokenWhenTheFileCannotBeCreated) {
  fs::create_directories(hf_home() / "token");  // a folder in the token file's place
  ::testing::internal::CaptureStdout();
  kivo::Status s = set_huggingface_token("hf_x");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Error creating token file");
  EXPECT_NE(out.find("Error creating file Os { code: 21"), std::string::npos) << out;
  // The temporary file beside it is gone again.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(hf_home())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// A link planted at the token path (to a file of the user's, or to where a
// new file would appear) is replaced by the token file; nothing is written
// through it, and no temporary file stays behind.
TEST_F(CacheCommands, SetTokenReplacesALinkAtTheTokenPathWithoutFollowingIt) {
  const struct {
    const char* name;
    bool target_exists;
  } cases[] = {{"link to an existing file", true}, {"dangling link", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_.path() / "victim";
    fs::remove(target);
    if (c.target_exists) write_file(target, "keep me");
    fs::create_directories(hf_home());
    fs::remove(hf_home() / "token");
    fs::create_symlink(target, hf_home() / "token");
    ::testing::internal::CaptureStdout();
    const kivo::Status s = set_huggingface_token("hf_planted");
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_FALSE(fs::is_symlink(hf_home() / "token"));
    EXPECT_EQ(read_file(hf_home() / "token"), "hf_planted");
    EXPECT_EQ(mode_of(hf_home() / "token"), 0600u);
    EXPECT_EQ(fs::exists(target), c.target_exists);
    if (c.target_exists) EXPECT_EQ(read_file(target), "keep me");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(hf_home())) ++entries;
    EXPECT_EQ(entries, 1u);
  }
}

TEST_F(CacheCommands, RepoToLocalFolderAnswersTheSystemsErrorText) {
  fs::create_directories(cache());
  fs::create_symlink("models--l--p", cache() / "models--l--p");  // a link to itself
  auto r = hf_repo_to_local_folder("l/p");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Too many levels of symbolic links (os error 40)");
}

}  // namespace
}  // namespace kivo_lib::huggingface
