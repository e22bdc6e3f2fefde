// Deep-link payloads and lines, the scheme handler's desktop entry, and the
// links shell open accepts, with a recording xdg-open on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/companions/companion_commands.h"
#include "app/companions/deep_links.h"
#include "app/companions/desktop_entry.h"
#include "app/companions/shell_open.h"

namespace {

namespace fs = std::filesystem;
using namespace kivo_lib::companions;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("companions_" + std::to_string(::getpid()) + "_" +
                                               std::to_string(reinterpret_cast<uintptr_t>(this)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

TEST(DeepLinks, PayloadsAndTheirLines) {
  struct Case {
    const char* payload;
    const char* line;  // nullptr: nothing printed
  } cases[] = {
      {R"(["kivo://model/org/name"])", R"(deep link URLs: ["kivo://model/org/name"])"},
      {R"(["kivo://model/a/b","https://example.com/x"])",
       R"(deep link URLs: ["kivo://model/a/b", "https://example.com/x"])"},
      {R"([])", "deep link URLs: []"},
      {R"("kivo://model/a/b")", nullptr},
      {R"(["not a url"])", nullptr},
      {R"(["kivo://a", 3])", nullptr},
      {R"(["://nothing"])", nullptr},
      {"[", nullptr},
  };
  for (const Case& c : cases) {
    const auto line = deep_link_line(c.payload);
    if (c.line) {
      ASSERT_TRUE(line.has_value()) << c.payload;
      EXPECT_EQ(*line, c.line);
    } else {
      EXPECT_FALSE(line.has_value()) << c.payload;
    }
  }
  EXPECT_EQ(deep_link_urls({"/usr/bin/kivo", "kivo://model/o/n", "KIVO://x", "--headless"}),
            std::vector<std::string>{"kivo://model/o/n"});
  CurrentDeepLinks current;
  EXPECT_EQ(current.current_json(), "null");
  current.set({"kivo://model/o/n"});
  EXPECT_EQ(current.current_json(), R"(["kivo://model/o/n"])");
}

// The program's own arguments may hold bytes that are not UTF-8; the page
// still gets the links, with U+FFFD in their place.
TEST(DeepLinks, LinksOfAnyBytesMakeAPayload) {
  const std::vector<std::string> urls = deep_link_urls({"kivo://model/a\xff\xfe", "kivo://ok"});
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls_json(urls), "[\"kivo://model/a\xEF\xBF\xBD\xEF\xBF\xBD\",\"kivo://ok\"]");
  CurrentDeepLinks current;
  current.set(urls);
  EXPECT_EQ(current.current_json(), urls_json(urls));
  EXPECT_EQ(deep_link_payload_urls(current.current_json()),
            (std::vector<std::string>{"kivo://model/a\xEF\xBF\xBD\xEF\xBF\xBD", "kivo://ok"}));
}

TEST(DesktopEntry, ProgramPathIsQuotedAndEscaped) {
  EXPECT_EQ(desktop_exec_argument("/opt/kivo/kivo"), "\"/opt/kivo/kivo\"");
  // Quote, backtick, dollar and backslash get a backslash; then the file's
  // string escapes double every backslash; '%' is doubled.
  EXPECT_EQ(desktop_exec_argument("/a b/\"q\"/$x/`c`/d\\e/100%"),
            "\"/a b/\\\\\"q\\\\\"/\\\\$x/\\\\`c\\\\`/d\\\\\\\\e/100%%\"");
  const std::string text = desktop_entry_text("/home/u/my apps/kivo");
  EXPECT_NE(text.find("Exec=\"/home/u/my apps/kivo\" %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("MimeType=x-scheme-handler/kivo;\n"), std::string::npos);
}

TEST(DesktopEntry, WrittenWhenMissingOrStaleAndValid) {
  TempDir data_home;
  TempDir bin;
  // A recording xdg-mime.
  const fs::path log = bin.path / "xdg-mime.log";
  std::ofstream(bin.path / "xdg-mime") << "#!/bin/sh\nprintf '%s|' \"$@\" >> '" << log.string() << "'\necho >> '"
                                       << log.string() << "'\n";
  fs::permissions(bin.path / "xdg-mime", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.path.string() + ":" + old_path).c_str(), 1);
  ::setenv("XDG_DATA_HOME", data_home.path.c_str(), 1);

  const std::string program = "/opt/k i v o/kivo";
  EXPECT_FALSE(deep_link_registered(program));
  auto first = register_deep_link_handler(program);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  EXPECT_TRUE(deep_link_registered(program));
  EXPECT_EQ(desktop_entry_path(), data_home.path / "applications" / "kivo.desktop");
  auto again = register_deep_link_handler(program);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto moved = register_deep_link_handler("/elsewhere/kivo");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ(read_text(log), "default|kivo.desktop|x-scheme-handler/kivo|\ndefault|kivo.desktop|x-scheme-handler/kivo|\n");
  // The entry passes the desktop's own validator.
  const std::string validate = "desktop-file-validate '" + desktop_entry_path().string() + "'";
  EXPECT_EQ(std::system(validate.c_str()), 0);

  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
}

TEST(ShellOpen, WhichLinksAreOpened) {
  struct Case {
    const char* url;
    bool opened;
  } cases[] = {
      {"https://example.com", true},
      {"http://example.com/a?b=c#d", true},
      {"HTTPS://Example.com/", true},
      {"https://user@host:8443/x", true},
      {"mailto:someone@example.com", true},
      {"https://example.com/$(id)", true},  // one argument, no shell: harmless
      {"https://example.com/a;b", true},
      {"https:///nohost", false},
      {"http://", false},
      {"mailto:", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"kivo://model/a/b", false},
      {"/usr/bin/xterm", false},
      {"--help", false},
      {"https://example.com/a b", false},
      {"https://example.com/\nx", false},
      {"https://example.com/\tx", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_shell_url(c.url).ok(), c.opened) << c.url;
}

TEST(ShellOpen, TheOpenerGetsTheLinkAsOneArgument) {
  TempDir bin;
  const fs::path log = bin.path / "xdg-open.log";
  std::ofstream(bin.path / "xdg-open") << "#!/bin/sh\necho \"$#\" >> '" << log.string()
                                       << "'\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" << log.string()
                                       << "'; done\n";
  fs::permissions(bin.path / "xdg-open", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.path.string() + ":" + old_path).c_str(), 1);

  const std::string tricky = "https://example.com/$(touch${IFS}" + (bin.path / "pwned").string() + ");echo`id`";
  ASSERT_TRUE(shell_open(tricky).ok());
  ASSERT_TRUE(shell_open("mailto:a@b.c").ok());
  auto refused = shell_open("file:///etc/passwd");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("only http, https and mailto"), std::string::npos) << refused.error();
  EXPECT_EQ(read_text(log), "1\n[" + tricky + "]\n1\n[mailto:a@b.c]\n");
  EXPECT_FALSE(fs::exists(bin.path / "pwned"));

  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace

namespace {

TEST(DragAndDrop, DroppedFilesArePushedWithTheirPathsAndMayBeShown) {
  TempDir dir;
  const fs::path dropped = dir.path / "dropped image.png";
  std::ofstream(dropped) << "png bytes";
  kivo_lib::commands::CommandTable table;
  kivo_lib::bridge::BridgeServer bridge(table, {});

  deliver_drag_event(bridge, {DragEvent::Kind::Enter, {dropped.string()}, 10, 20});
  deliver_drag_event(bridge, {DragEvent::Kind::Over, {}, 11, 21});
  EXPECT_FALSE(bridge.picked_files().contains(fs::canonical(dropped).string())) << "hovering picks nothing";
  deliver_drag_event(bridge, {DragEvent::Kind::Drop, {dropped.string()}, 12, 22});
  deliver_drag_event(bridge, {DragEvent::Kind::Leave, {}, 0, 0});
  EXPECT_TRUE(bridge.picked_files().contains(fs::canonical(dropped).string()));

  const auto batch = bridge.events().after(0, std::chrono::milliseconds(0));
  ASSERT_EQ(batch.entries.size(), 4u);
  const std::vector<std::string> names = {"window://drag-enter", "window://drag-over", "window://drag-drop",
                                          "window://drag-leave"};
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(nlohmann::json::parse(batch.entries[i])["event"], names[i]);
  }
  const auto drop = nlohmann::json::parse(batch.entries[2])["payload"];
  EXPECT_EQ(drop["paths"], nlohmann::json::array({dropped.string()}));
  EXPECT_EQ(drop["position"]["x"], 12);
  EXPECT_TRUE(nlohmann::json::parse(batch.entries[3])["payload"].is_null());
}

}  // namespace
