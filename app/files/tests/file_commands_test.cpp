// The file browser's commands through the interface bridge, on a temporary
// home folder: listings, projects, moves, deletes, sizes, the Python
// environment, the confinement of every path and the desktop openers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/bridge_client.h"
#include "app/bridge/interface_bridge.h"
#include "app/commands/tests/command_test_support.h"
#include "app/files/desktop_opener.h"
#include "app/files/path_confinement.h"
#include "app/files/tests/file_test_support.h"
#include "core/integrations/diffusers/python_env.h"

namespace kivo_lib::files {
namespace {

namespace fs = std::filesystem;
using namespace kivo_lib::files::testing;
using nlohmann::json;
namespace python = kivo_core::integrations::diffusers::python;

struct Answer {
  bool ok = false;
  std::string text;  // the result's JSON text, or the error text
  json value() const { return ok ? json::parse(text) : json(); }
};

// A file with the immutable flag, which refuses its removal to root too;
// the flag is taken off again at the end.
class ImmutableFile {
 public:
  explicit ImmutableFile(std::string path) : path_(std::move(path)) {}
  ~ImmutableFile() {
    if (set_) change(false);
  }
  bool set() { return set_ = change(true); }

 private:
  bool change(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  std::string path_;
  bool set_ = false;
};

class FileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = home_.path() + "/KIVO";
    renders_ = app_ + "/renders";
    for (const char* sub : {"img2img", "temp", "resized", "network-renders", "network-img2img", "models", "loras"})
      fs::create_directories(app_ + "/" + sub);
    auto served = bridge::serve_interface(home_.queue, home_.system);
    ASSERT_TRUE(served.ok()) << served.error();
    server_ = std::move(*served);
    client_ = std::make_unique<bridge::BridgeClient>(server_->port(), server_->secret(), server_->host());
  }

  void TearDown() override { wait_for_background_openers(); }

  Answer call(const std::string& command, const json& args = json::object()) {
    auto answer = client_->call(command, args.dump());
    if (answer.ok()) return {true, *answer};
    return {false, answer.error()};
  }

  json ok(const std::string& command, const json& args = json::object()) {
    Answer a = call(command, args);
    EXPECT_TRUE(a.ok) << command << " " << args.dump() << ": " << a.text;
    return a.value();
  }

  std::string failure(const std::string& command, const json& args) {
    Answer a = call(command, args);
    EXPECT_FALSE(a.ok) << command << " " << args.dump() << " answered " << a.text;
    return a.text;
  }

  // Runs the call with stdout captured; answers what it printed.
  std::string printed_by(const std::function<void()>& run) {
    ::testing::internal::CaptureStdout();
    run();
    return ::testing::internal::GetCapturedStdout();
  }

  commands::testing::TempHome home_;
  std::string app_;
  std::string renders_;
  std::unique_ptr<bridge::BridgeServer> server_;
  std::unique_ptr<bridge::BridgeClient> client_;
};

TEST_F(FileCommands, AppDirIsTheHomeFolderWithKivoAndNoTrailingSlash) {
  EXPECT_EQ(ok("app_dir"), json(home_.path() + "/KIVO"));
}

TEST_F(FileCommands, ListingsAreNewestFirstAndSkipHiddenEntriesAndLinks) {
  const fs::path folder = renders_ + "/p1";
  fs::create_directories(folder / "sub");
  write_file(folder / "a.png", "a");
  write_file(folder / "b.png", "b");
  write_file(folder / "future.png", "f");
  write_file(folder / ".hidden.png", "h");
  write_file(folder / ".b.png.tmp-0123abcd", "partial");  // an atomic writer's temporary file
  write_file(folder / ".DS_Store", "");
  fs::create_symlink(folder / "a.png", folder / "link.png");
  fs::create_directory_symlink(folder / "sub", folder / "linkdir");
  set_age(folder / "a.png", 100);
  set_age(folder / "b.png", 10);
  set_age(folder / "future.png", -3600);  // counts as just modified
  set_age(folder / "sub", 50);

  const std::string p = folder.string();
  struct Case {
    std::string command;
    json args;
    json expected;
  } cases[] = {
      {"list_dir", {{"path", p}}, {p + "/future.png", p + "/b.png", p + "/a.png"}},
      {"list_dir", {{"path", p + "/"}}, {p + "/future.png", p + "/b.png", p + "/a.png"}},
      {"list_directories", {{"path", p}}, {p + "/sub"}},
      {"list_render_dir", {{"subDir", "p1"}}, {renders_ + "/p1/future.png", renders_ + "/p1/b.png",
                                                renders_ + "/p1/a.png"}},
      {"list_render_dir", {{"subDir", p}}, {p + "/future.png", p + "/b.png", p + "/a.png"}},
      {"list_app_sub_dir", {{"dir", "renders"}, {"subDir", "p1"}},
       {renders_ + "/p1/future.png", renders_ + "/p1/b.png", renders_ + "/p1/a.png"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ok(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
}

TEST_F(FileCommands, RenderAndLoraListingsAndTheirErrors) {
  write_file(renders_ + "/r.png", "r");
  write_file(app_ + "/loras/l.safetensors", "l");
  write_file(app_ + "/models/m.gguf", "m");
  struct Case {
    std::string command;
    json args;
    json expected;
  } cases[] = {
      {"list_render_dir", json::object(), {renders_ + "/r.png"}},
      {"list_render_dir", {{"subDir", nullptr}}, {renders_ + "/r.png"}},
      {"list_loras_dir", json::object(), {app_ + "/loras/l.safetensors"}},
      {"list_app_sub_dir", {{"dir", "models"}}, {app_ + "/models/m.gguf"}},
      {"list_app_sub_dir", {{"dir", "models"}, {"subDir", nullptr}}, {app_ + "/models/m.gguf"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ok(c.command, c.args), c.expected) << c.command << " " << c.args.dump();

  EXPECT_EQ(failure("list_render_dir", {{"subDir", "missing/deeper"}}),
            "No render dir No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(renders_ + "/missing"));
  EXPECT_EQ(failure("list_dir", {{"path", renders_ + "/missing/deeper"}}), "No such file or directory (os error 2)");
  write_file(renders_ + "/plain", "x");
  EXPECT_EQ(failure("list_loras_dir", {{"subDir", renders_ + "/plain"}}),
            "No render dir Not a directory (os error 20)");
}

TEST_F(FileCommands, AMissingFolderIsCreatedOnceAndListedEmpty) {
  const std::string folder = renders_ + "/new";
  std::string first = printed_by([&] { EXPECT_EQ(ok("list_dir", {{"path", folder}}), json::array()); });
  EXPECT_NE(first.find("Setting up creating " + folder + "\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Created res "), std::string::npos) << first;
  EXPECT_TRUE(fs::is_directory(folder));
  std::string second = printed_by([&] { EXPECT_EQ(ok("list_dir", {{"path", folder}}), json::array()); });
  EXPECT_EQ(second, "");

  EXPECT_EQ(ok("list_render_dir", {{"subDir", "p9"}}), json::array());
  EXPECT_TRUE(fs::is_directory(renders_ + "/p9"));
}

TEST_F(FileCommands, RenderDirectoriesAreProjectsNewestFirst) {
  for (const char* name : {"old", "mid", "new"}) fs::create_directories(renders_ + "/" + name);
  fs::create_directories(renders_ + "/.hidden");
  write_file(renders_ + "/x.png", "x");
  set_age(renders_ + "/old", 300);
  set_age(renders_ + "/mid", 200);
  set_age(renders_ + "/new", 100);
  EXPECT_EQ(ok("list_render_directories", {{"full", false}}), json({"new", "mid", "old"}));
  EXPECT_EQ(ok("list_render_directories", {{"full", true}}),
            json({renders_ + "/new", renders_ + "/mid", renders_ + "/old"}));
}

TEST_F(FileCommands, ProjectsAreCreatedOnceAndAnsweredByPath) {
  std::string printed = printed_by([&] { EXPECT_EQ(ok("create_render_project", {{"project", "p1"}}), json(renders_ + "/p1")); });
  EXPECT_NE(printed.find("Setting up creating " + renders_ + "/p1"), std::string::npos) << printed;
  EXPECT_TRUE(fs::is_directory(renders_ + "/p1"));
  printed = printed_by([&] { EXPECT_EQ(ok("create_render_project", {{"project", "p1"}}), json(renders_ + "/p1")); });
  EXPECT_EQ(printed, "");

  const auto before = snapshot(home_.path());
  EXPECT_EQ(ok("create_render_project", {{"project", ""}}), json(renders_ + "/"));
  EXPECT_EQ(snapshot(home_.path()), before);

  EXPECT_EQ(failure("create_render_project", {{"project", "a/b"}}), "No such file or directory (os error 2)");
}

TEST_F(FileCommands, MovesIntoProjectsAndBack) {
  fs::create_directories(renders_ + "/p1");
  fs::create_directories(renders_ + "/p2");
  write_file(renders_ + "/x.png", "x-content");
  set_age(renders_ + "/x.png", 500);
  struct stat before {};
  stat((renders_ + "/x.png").c_str(), &before);

  // By name: the file keeps its time, so it keeps its place in the listings.
  EXPECT_EQ(ok("move_to_project", {{"file", renders_ + "/x.png"}, {"project", "p1"}}), json(renders_ + "/p1/x.png"));
  EXPECT_FALSE(fs::exists(renders_ + "/x.png"));
  struct stat after {};
  stat((renders_ + "/p1/x.png").c_str(), &after);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // By full path, as list_render_directories answers it.
  EXPECT_EQ(ok("move_to_project", {{"file", renders_ + "/p1/x.png"}, {"project", renders_ + "/p2"}}),
            json(renders_ + "/p2/x.png"));
  // "/" is the renders folder itself.
  EXPECT_EQ(ok("move_to_project", {{"file", renders_ + "/p2/x.png"}, {"project", "/"}}), json(renders_ + "/x.png"));
  EXPECT_EQ(read_file(renders_ + "/x.png"), "x-content");

  // Onto itself: intact, its path answered.
  EXPECT_EQ(ok("move_to_project", {{"file", renders_ + "/x.png"}, {"project", "/"}}), json(renders_ + "/x.png"));
  EXPECT_EQ(read_file(renders_ + "/x.png"), "x-content");

  // A file of the same name in the project is replaced.
  write_file(renders_ + "/p1/x.png", "older");
  EXPECT_EQ(ok("move_to_project", {{"file", renders_ + "/x.png"}, {"project", "p1"}}), json(renders_ + "/p1/x.png"));
  EXPECT_EQ(read_file(renders_ + "/p1/x.png"), "x-content");

  // A missing project folder: the source stays.
  EXPECT_EQ(failure("move_to_project", {{"file", renders_ + "/p1/x.png"}, {"project", "nope"}}),
            "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(renders_ + "/p1/x.png"), "x-content");
  // A missing source.
  EXPECT_EQ(failure("move_to_project", {{"file", renders_ + "/gone.png"}, {"project", "p1"}}),
            "No such file or directory (os error 2)");
  // A folder is not moved.
  EXPECT_EQ(failure("move_to_project", {{"file", renders_ + "/p2"}, {"project", "p1"}}), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(renders_ + "/p2"));
}

TEST_F(FileCommands, DeletesOfRenderFilesFilesAndFolders) {
  fs::create_directories(renders_ + "/p1");
  write_file(renders_ + "/p1/x.png", "x");
  write_file(renders_ + "/y.png", "y");
  EXPECT_EQ(ok("delete_render_file", {{"file", "p1/x.png"}}), json());
  EXPECT_FALSE(fs::exists(renders_ + "/p1/x.png"));
  EXPECT_EQ(ok("delete_render_file", {{"file", renders_ + "/y.png"}}), json());
  EXPECT_FALSE(fs::exists(renders_ + "/y.png"));
  EXPECT_EQ(ok("delete_render_file", {{"file", "never-there.png"}}), json());
  EXPECT_EQ(ok("delete_render_file", {{"file", "p1"}}), json());  // a folder: ignored
  EXPECT_TRUE(fs::is_directory(renders_ + "/p1"));

  write_file(app_ + "/temp/t.png", "t");
  EXPECT_EQ(ok("delete_file", {{"path", app_ + "/temp/t.png"}}), json());
  EXPECT_FALSE(fs::exists(app_ + "/temp/t.png"));
  EXPECT_EQ(failure("delete_file", {{"path", renders_ + "/p1"}}), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(renders_ + "/p1"));
  EXPECT_EQ(failure("delete_file", {{"path", app_ + "/temp/t.png"}}), "No such file or directory (os error 2)");

  // A tree with a link to something outside it: the link goes, its target stays.
  const fs::path tree = renders_ + "/p1/tree";
  fs::create_directories(tree / "a" / "b");
  write_file(tree / "a" / "b" / "f.png", "f");
  write_file(renders_ + "/keep.png", "k");
  fs::create_symlink(renders_ + "/keep.png", tree / "a" / "link.png");
  fs::create_directory_symlink(renders_, tree / "dirlink");
  EXPECT_EQ(ok("delete_directory", {{"path", tree.string()}}), json());
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(read_file(renders_ + "/keep.png"), "k");

  // A link to a folder: only the link is removed.
  fs::create_directories(renders_ + "/p2");
  write_file(renders_ + "/p2/z.png", "z");
  fs::create_directory_symlink(renders_ + "/p2", renders_ + "/p1/p2link");
  EXPECT_EQ(ok("delete_directory", {{"path", renders_ + "/p1/p2link"}}), json());
  EXPECT_FALSE(fs::exists(fs::symlink_status(renders_ + "/p1/p2link")));
  EXPECT_EQ(read_file(renders_ + "/p2/z.png"), "z");

  EXPECT_EQ(failure("delete_directory", {{"path", renders_ + "/p1/none"}}), "No such file or directory (os error 2)");
  EXPECT_EQ(failure("delete_directory", {{"path", renders_ + "/keep.png"}}), "Not a directory (os error 20)");
  EXPECT_TRUE(fs::exists(renders_ + "/keep.png"));
}

TEST_F(FileCommands, DeletesInTheHubCacheButNeverItsRoot) {
  const std::string hf_home = home_.path() + "/hf";
  ScopedEnv env("HF_HOME", hf_home);
  const std::string cache = hf_home + "/hub";
  fs::create_directories(cache + "/models--o--n/snapshots/c1");
  write_file(cache + "/models--o--n/snapshots/c1/w.safetensors", "w");
  EXPECT_EQ(failure("delete_directory", {{"path", cache}}), outside_app_folder_text(cache));
  EXPECT_EQ(failure("delete_directory", {{"path", cache + "/"}}), outside_app_folder_text(cache + "/"));
  EXPECT_EQ(failure("delete_directory", {{"path", hf_home}}), outside_app_folder_text(hf_home));
  EXPECT_EQ(ok("delete_directory", {{"path", cache + "/models--o--n"}}), json());
  EXPECT_FALSE(fs::exists(cache + "/models--o--n"));
  EXPECT_TRUE(fs::is_directory(cache));
}

// Renders kept on another disk through a link: still the app's own folder.
TEST_F(FileCommands, ARendersFolderLinkedElsewhereStillWorks) {
  const fs::path disk = home_.path() + "/disk";
  fs::create_directories(disk);
  fs::rename(renders_, disk / "renders");
  fs::create_directory_symlink(disk / "renders", renders_);
  fs::create_directories(renders_ + "/p1");
  write_file(renders_ + "/x.png", "x");

  EXPECT_EQ(ok("list_render_dir"), json({renders_ + "/x.png"}));
  EXPECT_EQ(ok("list_render_directories", {{"full", false}}), json({"p1"}));
  EXPECT_EQ(ok("move_to_project", {{"file", renders_ + "/x.png"}, {"project", "p1"}}), json(renders_ + "/p1/x.png"));
  EXPECT_EQ(ok("create_render_project", {{"project", "p2"}}), json(renders_ + "/p2"));
  EXPECT_EQ(ok("delete_render_file", {{"file", "p1/x.png"}}), json());
  EXPECT_FALSE(fs::exists(disk / "renders" / "p1" / "x.png"));
  EXPECT_EQ(ok("delete_directory", {{"path", renders_ + "/p2"}}), json());
  // The link itself is one of the app folder's sub-folders: never deleted.
  EXPECT_EQ(failure("delete_directory", {{"path", renders_}}), outside_app_folder_text(renders_));
  EXPECT_EQ(failure("delete_directory", {{"path", (disk / "renders").string()}}),
            outside_app_folder_text((disk / "renders").string()));
  EXPECT_TRUE(fs::is_symlink(renders_));
  // Its neighbours on that disk are still outside.
  fs::create_directories(disk / "other");
  EXPECT_EQ(failure("list_dir", {{"path", (disk / "other").string()}}),
            outside_app_folder_text((disk / "other").string()));
}

TEST_F(FileCommands, FileMetadataReadsAnyAbsolutePath) {
  write_file(renders_ + "/s.png", std::string(120, 'x'));
  EXPECT_EQ(ok("file_metadata", {{"path", renders_ + "/s.png"}}), json({{"size", 120}}));
  fs::create_symlink(renders_ + "/s.png", renders_ + "/s-link.png");
  EXPECT_EQ(ok("file_metadata", {{"path", renders_ + "/s-link.png"}}), json({{"size", 120}}));
  EXPECT_TRUE(ok("file_metadata", {{"path", renders_}}).contains("size"));
  // Outside the app folder too: a source picked anywhere.
  const std::string outside = home_.path() + "/elsewhere.bin";
  write_file(outside, "12345");
  EXPECT_EQ(ok("file_metadata", {{"path", outside}}), json({{"size", 5}}));
  EXPECT_EQ(failure("file_metadata", {{"path", renders_ + "/none.png"}}), "No such file or directory (os error 2)");
  EXPECT_EQ(failure("file_metadata", {{"path", "KIVO/renders/s.png"}}),
            "path outside the app folder: KIVO/renders/s.png");
  EXPECT_EQ(failure("file_metadata", {{"path", std::string("/tmp/a\0b", 8)}}), "path outside the app folder: /tmp/a\\0b");
}

TEST_F(FileCommands, ResetVenvRemovesThePythonEnvironment) {
  std::string printed = printed_by([&] { EXPECT_EQ(ok("reset_venv"), json()); });
  EXPECT_EQ(printed, "");

  fs::create_directories(app_ + "/.venv/lib/site");
  write_file(app_ + "/.venv/lib/site/m.py", "m");
  write_file(renders_ + "/keep.png", "k");
  fs::create_symlink(renders_ + "/keep.png", app_ + "/.venv/lib/keep.png");
  printed = printed_by([&] { EXPECT_EQ(ok("reset_venv"), json()); });
  EXPECT_EQ(printed, "remove venv \"" + app_ + "/.venv\"\n");
  EXPECT_FALSE(fs::exists(app_ + "/.venv"));
  EXPECT_EQ(read_file(renders_ + "/keep.png"), "k");
  // Set aside for the removal, then removed: nothing stays beside it.
  for (const auto& entry : fs::directory_iterator(app_))
    EXPECT_NE(entry.path().filename().string().rfind(".venv", 0), 0u) << entry.path();
}

// A reset that removed nothing says so, with the reason: the page shows it.
TEST_F(FileCommands, ResetVenvAnswersWhyItRemovedNothing) {
  fs::create_directories(app_ + "/.venv/lib");
  write_file(app_ + "/.venv/lib/m.py", "m");
  {
    const python::VenvUse running_render;
    EXPECT_EQ(failure("reset_venv", json::object()), "The Python environment is in use by a render and was not removed");
    EXPECT_TRUE(fs::exists(app_ + "/.venv/lib/m.py"));
  }
  // A file not even root may remove.
  ImmutableFile stuck(app_ + "/.venv/lib/m.py");
  if (!stuck.set()) GTEST_SKIP() << "this file system keeps no immutable flag";
  EXPECT_EQ(failure("reset_venv", json::object()),
            "The Python environment \"" + app_ + "/.venv\" could not be removed: Operation not permitted (os error 1)");
}

// Every listing, changing and opening command, with each kind of path that
// must not be reached: refused with the text, nothing changed anywhere.
TEST_F(FileCommands, PathsOutsideTheAllowedPlacesAreRefusedAndNothingChanges) {
  const fs::path bin = home_.path() + "/bin";
  const fs::path record = home_.path() + "/calls";
  fs::create_directories(bin);
  fake_program(bin, "xdg-open", record, 0);
  fake_program(bin, "gdbus", record, 0);
  ScopedEnv path_env("PATH", bin.string());

  const fs::path outside = home_.path() + "/outside";
  fs::create_directories(outside / "victim");
  write_file(outside / "victim" / "f.png", "secret");
  fs::create_directories(renders_ + "/p1");
  write_file(renders_ + "/x.png", "x");
  fs::create_directory_symlink(outside, renders_ + "/out");

  struct Kind {
    std::string name;
    std::string path;
  } kinds[] = {
      {"dot-dot", renders_ + "/../config/queue.db"},
      {"dot-dot folder", renders_ + "/p1/../../renders"},
      {"outside", (outside / "victim").string()},
      {"link out", renders_ + "/out/victim"},
      {"link out, file", renders_ + "/out/victim/f.png"},
      {"NUL", renders_ + std::string("/x.png\0/../x", 12)},
      {"relative", "KIVO/renders/x.png"},
      {"config", app_ + "/config"},
      {"in config", app_ + "/config/queue.db"},
      {"app folder", app_},
  };

  using Args = std::function<json(const std::string&)>;
  using Text = std::function<std::string(const std::string&, const std::string&)>;
  const Text plain = [](const std::string&, const std::string& refusal) { return refusal; };
  const Text no_render_dir = [](const std::string&, const std::string& refusal) { return "No render dir " + refusal; };
  const Text opening = [](const std::string& p, const std::string& refusal) {
    return "An error occurred when opening '" + p + "': " + refusal;
  };
  const Text reveal = [](const std::string& p, const std::string& refusal) {
    return "Failed to reveal '" + p + "' in Finder: " + refusal;
  };
  struct Command {
    std::string name;
    Args args;
    Text text;
    bool app_folder_allowed;  // listing or opening the app folder itself
    bool joins_relative = false;  // a relative path lands under the command's own folder
  } commands[] = {
      {"list_dir", [](const std::string& p) { return json{{"path", p}}; }, plain, true},
      {"list_directories", [](const std::string& p) { return json{{"path", p}}; }, plain, true},
      {"list_render_dir", [](const std::string& p) { return json{{"subDir", p}}; }, no_render_dir, true, true},
      {"list_loras_dir", [](const std::string& p) { return json{{"subDir", p}}; }, no_render_dir, true, true},
      {"list_app_sub_dir", [](const std::string& p) { return json{{"dir", "renders"}, {"subDir", p}}; },
       no_render_dir, true, true},
      {"create_render_project", [](const std::string& p) { return json{{"project", p}}; }, plain, false, true},
      {"move_to_project (file)", [](const std::string& p) { return json{{"file", p}, {"project", "p1"}}; }, plain,
       false},
      {"move_to_project (project)",
       [this](const std::string& p) { return json{{"file", renders_ + "/x.png"}, {"project", p}}; }, plain, false,
       true},
      {"delete_render_file", [](const std::string& p) { return json{{"file", p}}; }, plain, false, true},
      {"delete_file", [](const std::string& p) { return json{{"path", p}}; }, plain, false},
      {"delete_directory", [](const std::string& p) { return json{{"path", p}}; }, plain, false},
      {"open_file_in_app", [](const std::string& p) { return json{{"path", p}}; }, opening, true},
      {"open_finder", [](const std::string& p) { return json{{"path", p}}; }, reveal, true},
  };

  for (const Command& command : commands) {
    const std::string name = command.name.substr(0, command.name.find(' '));
    for (const Kind& kind : kinds) {
      if (kind.name == "relative" && command.joins_relative) continue;
      const auto before = snapshot(home_.path());
      Answer answer = call(name, command.args(kind.path));
      wait_for_background_openers();
      if (kind.name == "app folder" && command.app_folder_allowed) {
        EXPECT_TRUE(answer.ok) << command.name << " / " << kind.name << ": " << answer.text;
      } else {
        EXPECT_FALSE(answer.ok) << command.name << " / " << kind.name;
        EXPECT_EQ(answer.text, command.text(kind.path, outside_app_folder_text(kind.path)))
            << command.name << " / " << kind.name;
      }
      auto after = snapshot(home_.path());
      after.erase(record.string());
      auto expected = before;
      expected.erase(record.string());
      EXPECT_EQ(after, expected) << command.name << " / " << kind.name;
    }
  }
  // Only the allowed openings of the app folder reached the programs.
  const auto calls = recorded_calls(record);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{app_}));
  EXPECT_EQ(calls[1].back(), "");
}

class Openers : public FileCommands {
 protected:
  void SetUp() override {
    FileCommands::SetUp();
    bin_ = home_.path() + "/bin";
    record_ = home_.path() + "/calls";
    fs::create_directories(bin_);
  }
  fs::path bin_;
  fs::path record_;
};

TEST_F(Openers, APathWithSpacesQuotesAndSubstitutionsIsOneArgument) {
  fake_program(bin_, "xdg-open", record_, 0);
  fake_program(bin_, "gdbus", record_, 0);
  ScopedEnv path_env("PATH", bin_.string());
  const std::string odd = renders_ + "/a b 'q' \"d\" $(touch pwned) `touch pwned2`; x.png";
  write_file(odd, "o");

  EXPECT_EQ(ok("open_file_in_app", {{"path", odd}}), json());
  const std::string printed = printed_by([&] { EXPECT_EQ(ok("open_finder", {{"path", odd}}), json()); });
  wait_for_background_openers();
  EXPECT_NE(printed.find("Opening in Finder: \"" + renders_ + "/a b 'q' \\\"d\\\""), std::string::npos) << printed;

  const auto calls = recorded_calls(record_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{odd}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"call", "--session", "--dest", "org.freedesktop.FileManager1",
                                                "--object-path", "/org/freedesktop/FileManager1", "--method",
                                                "org.freedesktop.FileManager1.ShowItems",
                                                "['" + file_uri(odd) + "']", ""}));
  EXPECT_EQ(file_uri("/a b/'\"$(x)`;.png"), "file:///a%20b/%27%22%24%28x%29%60%3B.png");
  for (const char* made : {"pwned", "pwned2"}) {
    EXPECT_FALSE(fs::exists(home_.path() + "/" + made));
    EXPECT_FALSE(fs::exists(renders_ + "/" + made));
    EXPECT_FALSE(fs::exists(fs::current_path() / made));
  }
}

TEST_F(Openers, FailingOrMissingOpenersGiveTheTexts) {
  const std::string file = renders_ + "/x.png";
  write_file(file, "x");
  {
    fake_program(bin_, "xdg-open", record_, 3);
    ScopedEnv path_env("PATH", bin_.string());
    EXPECT_EQ(failure("open_file_in_app", {{"path", file}}),
              "An error occurred when opening '" + file + "': xdg-open exited with status 3");
    EXPECT_EQ(failure("open_file_in_app", {{"path", renders_ + "/none.png"}}),
              "An error occurred when opening '" + renders_ + "/none.png': No such file or directory (os error 2)");
  }
  fs::remove(bin_ / "xdg-open");
  {
    ScopedEnv path_env("PATH", bin_.string());
    EXPECT_EQ(failure("open_file_in_app", {{"path", file}}),
              "An error occurred when opening '" + file + "': No such file or directory (os error 2)");
    EXPECT_EQ(failure("open_finder", {{"path", file}}),
              "Failed to reveal '" + file + "' in Finder: No such file or directory (os error 2)");
  }
}

TEST_F(Openers, RevealFallsBackToOpeningTheFolder) {
  const std::string file = renders_ + "/x.png";
  write_file(file, "x");
  fake_program(bin_, "xdg-open", record_, 0);
  {
    // No file manager on the bus: gdbus fails, the folder is opened.
    fake_program(bin_, "gdbus", record_, 1);
    ScopedEnv path_env("PATH", bin_.string());
    EXPECT_EQ(ok("open_finder", {{"path", file}}), json());
    wait_for_background_openers();
  }
  auto calls = recorded_calls(record_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][0], "call");
  EXPECT_EQ(calls[1], (std::vector<std::string>{renders_}));

  // No gdbus at all: the folder is opened; a folder is opened itself.
  fs::remove(bin_ / "gdbus");
  fs::remove(record_);
  {
    ScopedEnv path_env("PATH", bin_.string());
    EXPECT_EQ(ok("open_finder", {{"path", file}}), json());
    EXPECT_EQ(ok("open_finder", {{"path", renders_}}), json());
    wait_for_background_openers();
  }
  calls = recorded_calls(record_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{renders_}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{renders_}));
}

}  // namespace
}  // namespace kivo_lib::files
