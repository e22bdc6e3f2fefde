// Trees laid out to lead a file command outside the app folder: a link at
// the last component or in the middle (absolute, or relative and climbing
// out), "..", and folders swapped for links between the check and the use or
// between two steps of the walk (played deterministically through the
// resolver's step hook). Run once through openat2 and once one component at a
// time. Whatever a command answers, the outside tree is never touched and
// never listed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/commands/tests/command_test_support.h"
#include "app/files/beneath_path.h"
#include "app/files/file_commands.h"
#include "app/files/tests/file_test_support.h"

namespace kivo_lib::files {
namespace {

namespace fs = std::filesystem;
namespace commands = handlers::files;
using kivo_lib::commands::testing::TempHome;
using namespace kivo_lib::files::testing;

enum class Walk { Openat2, Stepwise };

std::string walk_name(const ::testing::TestParamInfo<Walk>& info) {
  return info.param == Walk::Openat2 ? "Openat2" : "Stepwise";
}

class Walks : public ::testing::TestWithParam<Walk> {
 protected:
  void SetUp() override {
    if (GetParam() == Walk::Openat2 && !beneath_testing::kernel_has_openat2()) GTEST_SKIP() << "no openat2 here";
    beneath_testing::set_stepwise(GetParam() == Walk::Stepwise);
  }
  void TearDown() override {
    beneath_testing::set_step_hook({});
    beneath_testing::set_stepwise(false);
  }
};

// open_beneath itself, on a small tree with every kind of link.
class OpenBeneath : public Walks {
 protected:
  void SetUp() override {
    Walks::SetUp();
    root_ = dir_.path() / "root";
    outside_ = dir_.path() / "outside";
    fs::create_directories(root_ / "a" / "b");
    fs::create_directories(outside_ / "b");
    write_file(root_ / "a" / "b" / "f.png", "inside");
    write_file(outside_ / "b" / "f.png", "outside");
    write_file(outside_ / "f.png", "outside");
    fs::create_symlink(outside_ / "f.png", root_ / "a" / "abs.png");
    fs::create_symlink("../../../outside/f.png", root_ / "a" / "rel.png");
    fs::create_symlink("b/f.png", root_ / "a" / "in.png");
    fs::create_directory_symlink(outside_, root_ / "a" / "out");
    fs::create_directory_symlink("b", root_ / "a" / "inlink");
  }

  // The content read through what open_beneath opened, or the errno.
  std::string read_beneath(const std::vector<std::string>& parts) {
    UniqueFd root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    UniqueFd fd = open_beneath(root.get(), parts, O_RDONLY);
    if (!fd.valid()) return "errno " + std::to_string(errno);
    char buffer[64];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    return n < 0 ? "read failed" : std::string(buffer, static_cast<size_t>(n));
  }

  TempDir dir_;
  fs::path root_, outside_;
};

TEST_P(OpenBeneath, FollowsNoLinkAndNoDotDot) {
  const std::string loop = "errno " + std::to_string(ELOOP);
  const std::string invalid = "errno " + std::to_string(EINVAL);
  struct Case {
    std::vector<std::string> parts;
    std::string expected;
  } cases[] = {
      {{"a", "b", "f.png"}, "inside"},
      {{"a", "abs.png"}, loop},                // absolute link, last component
      {{"a", "rel.png"}, loop},                // relative link climbing out
      {{"a", "in.png"}, loop},                 // even a link that stays inside
      {{"a", "out", "b", "f.png"}, loop},      // a link in the middle
      {{"a", "inlink", "f.png"}, loop},        // the same, staying inside
      {{"a", "..", "..", "outside", "f.png"}, invalid},
      {{"a", "b/f.png"}, invalid},
      {{"a", ""}, invalid},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& part : c.parts) shown += "/" + part;
    EXPECT_EQ(read_beneath(c.parts), c.expected) << shown;
  }
}

// A folder on the way swapped for a link right after it was opened: the walk
// goes on in the folder it opened, never through the new link.
TEST_P(OpenBeneath, AFolderSwappedDuringTheWalkIsNotFollowed) {
  bool swapped = false;
  beneath_testing::set_step_hook([&](const std::string&) {
    if (swapped) return;
    swapped = true;
    fs::rename(root_ / "a", root_ / "a.real");
    fs::create_directory_symlink(outside_, root_ / "a");
  });
  EXPECT_EQ(read_beneath({"a", "b", "f.png"}), "inside");
  EXPECT_TRUE(swapped);
}

INSTANTIATE_TEST_SUITE_P(BothWalks, OpenBeneath, ::testing::Values(Walk::Openat2, Walk::Stepwise), walk_name);

// The file commands on hostile layouts.
class HostileLayouts : public Walks {
 protected:
  void SetUp() override {
    Walks::SetUp();
    app_ = home_.path() + "/KIVO";
    renders_ = app_ + "/renders";
    outside_ = home_.path() + "/outside";
    fs::create_directories(outside_ / "victim" / "deeper");
    write_file(outside_ / "victim" / "secret.png", "secret");
    write_file(outside_ / "victim" / "deeper" / "secret.png", "secret");
    write_file(outside_ / "f.png", "secret");
  }

  // A layout made fresh in renders/<case>: `target` names what the command
  // gets (a folder "victim" or a file "f.png", inside or led outside);
  // `swap`, when set, runs at the first step of the walk.
  struct Layout {
    std::string name;
    std::function<std::string(const fs::path& p)> build;  // answers the path to use
    std::function<void(const fs::path& p)> swap;
  };

  // The inside twin of the outside target, so a use that stays inside finds
  // something to act on.
  static void inside_target(const fs::path& folder) {
    fs::create_directories(folder / "victim");
    write_file(folder / "victim" / "inside.png", "inside");
    write_file(folder / "f.png", "inside");
  }

  std::vector<Layout> layouts(bool folder_target) {
    const std::string target = folder_target ? "victim" : "f.png";
    const fs::path outside_target = outside_ / target;
    return {
        {"link at the last component",
         [=](const fs::path& p) {
           fs::create_directories(p);
           fs::create_symlink(outside_target, p / target);
           return (p / target).string();
         },
         nullptr},
        {"absolute link in the middle",
         [=, this](const fs::path& p) {
           fs::create_directories(p);
           fs::create_directory_symlink(outside_, p / "mid");
           return (p / "mid" / target).string();
         },
         nullptr},
        {"relative link climbing out in the middle",
         [=](const fs::path& p) {
           fs::create_directories(p);
           fs::create_directory_symlink("../../../outside", p / "up");
           return (p / "up" / target).string();
         },
         nullptr},
        {"dot-dot",
         [=](const fs::path& p) {
           inside_target(p);
           return p.string() + "/../../../outside/" + target;
         },
         nullptr},
        {"target swapped for a link after its check",
         [=](const fs::path& p) {
           inside_target(p);
           return (p / target).string();
         },
         [=](const fs::path& p) {
           fs::rename(p / target, p / (target + ".moved"));
           fs::create_symlink(outside_target, p / target);
         }},
        {"middle folder swapped for a link between steps",
         [=](const fs::path& p) {
           inside_target(p / "q");
           return (p / "q" / target).string();
         },
         [=, this](const fs::path& p) {
           fs::rename(p / "q", p / "q.moved");
           fs::create_directory_symlink(outside_, p / "q");
         }},
    };
  }

  // Runs `command` on every layout; the outside tree stays as it was.
  void run_all(bool folder_target, const std::string& command_name,
               const std::function<void(const std::string& path)>& command) {
    for (const Layout& layout : layouts(folder_target)) {
      const fs::path p = renders_ + "/case-" + std::to_string(cases_++);
      const std::string path = layout.build(p);
      bool swapped = false;
      if (layout.swap) {
        beneath_testing::set_step_hook([&](const std::string&) {
          if (swapped) return;
          swapped = true;
          layout.swap(p);
        });
      }
      const auto before = snapshot(outside_);
      command(path);
      beneath_testing::set_step_hook({});
      EXPECT_EQ(snapshot(outside_), before) << command_name << " / " << layout.name;
      if (layout.swap) {
        EXPECT_TRUE(swapped) << command_name << " / " << layout.name;
      }
    }
  }

  TempHome home_;
  int cases_ = 0;
  std::string app_, renders_;
  fs::path outside_;
};

TEST_P(HostileLayouts, DeleteDirectoryNeverRemovesAnythingOutside) {
  run_all(true, "delete_directory", [](const std::string& path) { (void)commands::delete_directory(path); });
}

TEST_P(HostileLayouts, DeleteFileAndDeleteRenderFileNeverRemoveAnythingOutside) {
  run_all(false, "delete_file", [](const std::string& path) { (void)commands::delete_file(path); });
  run_all(false, "delete_render_file", [](const std::string& path) { (void)commands::delete_render_file(path); });
  run_all(true, "delete_file (folder)", [](const std::string& path) { (void)commands::delete_file(path); });
}

TEST_P(HostileLayouts, MoveToProjectNeverTakesAnOutsideFile) {
  run_all(false, "move_to_project", [this](const std::string& path) {
    auto moved = commands::move_to_project(path, "/");
    if (moved) EXPECT_EQ(read_file(*moved), "inside") << path;
  });
}

TEST_P(HostileLayouts, ListingsNeverShowTheOutsideFolder) {
  const auto no_secret = [](const std::string& command, const kivo::Result<std::vector<std::string>>& listed) {
    if (!listed) return;
    for (const std::string& entry : *listed)
      EXPECT_EQ(entry.find("secret"), std::string::npos) << command << " listed " << entry;
  };
  run_all(true, "list_dir", [&](const std::string& path) { no_secret("list_dir", commands::list_dir(path)); });
  run_all(true, "list_directories",
          [&](const std::string& path) { no_secret("list_directories", commands::list_directories(path)); });
  // A project named through a link is never created outside.
  run_all(true, "create_render_project",
          [&](const std::string& path) { (void)commands::create_render_project(path + "/new"); });
  EXPECT_FALSE(fs::exists(outside_ / "victim" / "new"));
  EXPECT_FALSE(fs::exists(outside_ / "new"));
}

INSTANTIATE_TEST_SUITE_P(BothWalks, HostileLayouts, ::testing::Values(Walk::Openat2, Walk::Stepwise), walk_name);

}  // namespace
}  // namespace kivo_lib::files
