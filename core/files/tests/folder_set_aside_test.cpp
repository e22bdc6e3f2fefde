// A folder removed in one step: renamed aside first (never over an entry
// already there), then removed without following a link; the aside names
// the start-up removal recognises.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files/folder_set_aside.h"
#include "core/files/tests/file_fixtures.h"

namespace kivo_core::files {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

TEST(FolderSetAside, AsideNamesAndLookAlikes) {
  const struct {
    const char* name;
    bool aside;
  } cases[] = {
      {".venv.removing-0123456789abcdef", true}, {".venv.removing-Ab12Cd", true}, {".venv.removing-", false},
      {".venv.removing-a.b", false},            {".venv.removing-a/b", false},   {"venv.removing-abc", false},
      {".venv.removing-abc ", false},           {".venv2.removing-abc", false},  {".venv", false},
      {".venv.setup-Ab12Cd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_set_aside_name(c.name, ".venv"), c.aside) << c.name;
  EXPECT_FALSE(is_set_aside_name(".venv.removing-" + std::string(65, 'a'), ".venv"));
  EXPECT_TRUE(is_set_aside_name(".venv.removing-" + std::string(64, 'a'), ".venv"));
}

TEST(FolderSetAside, RemovedWholeWithoutFollowingLinks) {
  ScratchDir scratch;
  const fs::path root = scratch.path();
  fs::create_directories(root / "outside");
  write_bytes((root / "outside" / "keep.txt").string(), "canary");
  fs::create_directories(root / "app" / ".venv" / "lib" / "deep");
  write_bytes((root / "app" / ".venv" / "lib" / "deep" / "m.py").string(), "x");
  fs::create_directory_symlink(root / "outside", root / "app" / ".venv" / "lib" / "outside");
  fs::create_symlink(root / "outside" / "keep.txt", root / "app" / ".venv" / "keep.txt");
  fs::create_directory_symlink(root / "outside", root / "app" / "link");

  const int app = ::open((root / "app").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(app, 0);
  EXPECT_EQ(remove_folder_in_one_step(app, ".venv"), 0);
  // A link of that name goes itself.
  EXPECT_EQ(remove_folder_in_one_step(app, "link"), 0);
  EXPECT_EQ(remove_folder_in_one_step(app, ".venv"), ENOENT);
  ::close(app);
  EXPECT_TRUE(fs::is_empty(root / "app"));
  EXPECT_EQ(read_bytes((root / "outside" / "keep.txt").string()), "canary");
}

TEST(FolderSetAside, TheAsideNameIsFreshAndListedByName) {
  ScratchDir scratch;
  const fs::path app_path = scratch.path();
  fs::create_directories(app_path / ".venv" / "bin");
  fs::create_directories(app_path / ".venv.setup-Ab12Cd");
  const int app = ::open(app_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(app, 0);
  const SetAside first = set_aside_at(app, ".venv");
  ASSERT_EQ(first.error, 0);
  EXPECT_TRUE(is_set_aside_name(first.name, ".venv")) << first.name;
  EXPECT_TRUE(fs::is_directory(app_path / first.name / "bin"));
  const SetAside work = set_aside_at(app, ".venv.setup-Ab12Cd", ".venv");
  ASSERT_EQ(work.error, 0);
  EXPECT_NE(work.name, first.name);
  EXPECT_EQ(set_aside_at(app, ".venv").error, ENOENT);
  std::vector<std::string> expected{first.name, work.name};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries_named(app, [](std::string_view name) { return is_set_aside_name(name, ".venv"); }), expected);
  ::close(app);
}

}  // namespace
}  // namespace kivo_core::files
