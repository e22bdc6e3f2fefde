#include "app/files/app_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "temp_folder.h"

namespace kivo_lib::files {
namespace {

namespace fs = std::filesystem;

mode_t permission_bits(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::vector<std::string> creation_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) {
    if (line.rfind("Setting up creating ", 0) == 0) lines.push_back(line.substr(20));
  }
  return lines;
}

class AppFolder : public testing::Test {
 protected:
  kivo_test::TempFolder home;
  fs::path app = home.path() / "KIVO";
};

TEST_F(AppFolder, FirstStartCreatesTheFolderThenTheSubFoldersInOrder) {
  testing::internal::CaptureStdout();
  setup_app_dir_at(app.string());
  const std::string output = testing::internal::GetCapturedStdout();

  std::vector<std::string> expected = {app.string()};
  for (auto name : kAppSubFolders) expected.push_back((app / name).string());
  EXPECT_EQ(creation_lines(output), expected);
  for (auto name : kAppSubFolders) EXPECT_TRUE(fs::is_directory(app / name)) << name;
  EXPECT_EQ(permission_bits(app / "config"), 0700u);
}

TEST_F(AppFolder, SecondStartCreatesNothing) {
  setup_app_dir_at(app.string());
  testing::internal::CaptureStdout();
  setup_app_dir_at(app.string());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(AppFolder, ExistingConfigFolderIsMadeOwnerOnly) {
  fs::create_directories(app / "config");
  fs::create_directories(app / "renders");
  chmod((app / "config").c_str(), 0755);
  chmod((app / "renders").c_str(), 0755);
  setup_app_dir_at(app.string());
  EXPECT_EQ(permission_bits(app / "config"), 0700u);
  EXPECT_EQ(permission_bits(app / "renders"), 0755u);
}

TEST_F(AppFolder, ReadCreateDirListsAnExistingFolder) {
  fs::create_directories(app / "b");
  std::ofstream(app / "a.txt") << "x";
  auto names = read_create_dir(app.string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b"}));
}

TEST_F(AppFolder, ReadCreateDirCreatesOneFolderNotItsParents) {
  const fs::path nested = app / "missing" / "leaf";
  // Substring matchers, not gtest's POSIX regexes: Oniguruma, linked here,
  // exports regcomp/regexec too, and a sanitizer's interceptors pick those.
  EXPECT_EXIT(read_create_dir(nested.string()), testing::ExitedWithCode(101), testing::HasSubstr("leaf"));
  EXPECT_FALSE(fs::exists(app));
}

TEST_F(AppFolder, AFileInThePlaceOfAFolderStopsStartUp) {
  fs::create_directories(app);
  std::ofstream(app / "config") << "not a folder";
  EXPECT_EXIT(setup_app_dir_at(app.string()), testing::ExitedWithCode(101), testing::HasSubstr("config"));
}

}  // namespace
}  // namespace kivo_lib::files
