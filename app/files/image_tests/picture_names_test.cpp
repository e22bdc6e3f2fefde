// How an error text names a picture: by its path, cleaned as the rest of
// the text (valid UTF-8, a control character or a mark that turns the
// text's direction as a space), never raw; and
// through the tools and the size read, for sources the picker offers that
// are no picture (a video) and for paths with control characters.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/commands/tests/command_test_support.h"
#include "app/pictures/picture_file.h"
#include "app/pictures/worker_output_checks.h"
#include "image_fixtures.h"

namespace kivo_lib::files {
namespace {

namespace fs = std::filesystem;
using pictures::picture_error;
using pictures::shown_name;
using pictures::text_naming;

// No byte below 0x20, no DEL, no mark that turns the line's direction, and
// valid UTF-8 (what the page can show).
bool fit_to_show(const std::string& text) {
  for (const char* turn : {"\u061C", "\u200E", "\u200F", "\u202A", "\u202B", "\u202C", "\u202D", "\u202E",
                           "\u2066", "\u2067", "\u2068", "\u2069"}) {
    if (text.find(turn) != std::string::npos) return false;
  }
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    const size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

TEST(PictureNames, ShownCleanedAsTheRestOfTheText) {
  const struct {
    std::string name, shown;
  } cases[] = {
      {"/home/u/photo.png", "/home/u/photo.png"},
      {"/home/u/bad\x01\x02name\n.png", "/home/u/bad name .png"},
      {"/home/u/esc\x1b[31mred.png", "/home/u/esc [31mred.png"},
      {"/home/u/nel\xc2\x85.png", "/home/u/nel .png"},
      {"/home/u/line\xe2\x80\xa8sep.png", "/home/u/line sep.png"},
      {"/home/u/latin\xe9.png", "/home/u/latin\xEF\xBF\xBD.png"},
      {"/home/u/tab\t/photo.png", "/home/u/tab /photo.png"},
      // Marks that turn the direction of what follows (the line would show right to left).
      {"/home/u/\u202Egnp.exe.png", "/home/u/ gnp.exe.png"},
      {"/home/u/a\u202A\u202B\u202C\u202Db.png", "/home/u/a b.png"},
      {"/home/u/a\u2066b\u2067c\u2068d\u2069.png", "/home/u/a b c d .png"},
      {"/home/u/a\u200Eb\u200Fc\u061Cd.png", "/home/u/a b c d.png"},
      {"/home/u/\u05D0\u05D1.png", "/home/u/\u05D0\u05D1.png"},
      {"/home/u/bad\x01name.PNG", "/home/u/bad name.PNG"},
      // Whole, with what a trimmed text would lose: a space at the end.
      {"/home/u/photo.png\n", "/home/u/photo.png "},
      {"\x01\x02.png", " .png"},
      {"/home/u/" + std::string(4000, 'x') + ".png", "/home/u/" + std::string(4000, 'x') + ".png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown.substr(0, 60));
    EXPECT_EQ(shown_name(c.name), c.shown);
    EXPECT_EQ(shown_name(c.shown), c.shown) << "cleaned twice";
    // The worker chooses its loader by the name it is given: the same one, or none.
    auto loader = [](const std::string& name) -> const vips::LoaderName* {
      auto found = vips::loader_of_extension(vips::lower_extension(name));
      return found ? *found : nullptr;
    };
    EXPECT_EQ(loader(c.shown), loader(c.name));
  }
}

TEST(PictureNames, ErrorTextsNameThePictureShownOnce) {
  const std::string raw = "/home/u/bad\x01name.png", shown = "/home/u/bad name.png";
  const struct {
    const char* what;
    std::string name, text, expected;
  } cases[] = {
      {"a text without the name is led by it", raw,
       "The file extension .mp4 was not recognized as an image format",
       shown + " could not be read: The file extension .mp4 was not recognized as an image format"},
      {"the raw name in the text is shown", raw, "not a regular file: " + raw, "not a regular file: " + shown},
      {"a text that names it as shown keeps it", raw, shown + " could not be read: the picture reader ended",
       shown + " could not be read: the picture reader ended"},
      {"the rest is cleaned too", raw, raw + ": bad\xff byte\x02", shown + ": bad\xEF\xBF\xBD byte"},
      {"a worker's text naming the name as shown is unchanged", shown, shown + ": VipsJpeg: Premature end",
       shown + ": VipsJpeg: Premature end"},
      {"a name that is clean", "/home/u/photo.png", "out of memory",
       "/home/u/photo.png could not be read: out of memory"},
      {"no name", "", "bad\nthing", "bad thing"},
      {"a direction mark in the text", "/home/u/photo.png", "bad \u202Eword\u2066",
       "/home/u/photo.png could not be read: bad word"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(picture_error(c.name, c.text), c.expected);
  }
  // Only the text around the name is bounded: the name stays whole.
  const std::string long_name = "/home/u/" + std::string(3000, 'n') + "\x01.png";
  const std::string long_shown = "/home/u/" + std::string(3000, 'n') + " .png";
  const std::string said = picture_error(long_name, "at " + long_name + ": " + std::string(5000, 'z'));
  EXPECT_TRUE(said.starts_with("at " + long_shown + ": zzz")) << said.substr(0, 80);
  EXPECT_LT(said.size(), long_shown.size() + 700);
  EXPECT_TRUE(said.ends_with("…"));
  // Without the name, a text is left as the system said it, cleaned.
  EXPECT_EQ(text_naming(raw, "No such file or directory (os error 2)"), "No such file or directory (os error 2)");
  EXPECT_EQ(text_naming(raw, "path outside the app folder: " + raw), "path outside the app folder: " + shown);
}

class PictureNamesInCommands : public ::testing::Test {
 protected:
  testing::Answer call(const std::string& name, const nlohmann::json& args) { return testing::call(name, args, state_); }

  commands::testing::TempHome home_;
  commands::AppState state_ = home_.state();
};

// A video the picker offers is named: every tool says which file it is.
TEST_F(PictureNamesInCommands, AVideoGivenToATool) {
  const fs::path video = fs::path(home_.path()) / "clip.mp4";
  std::ofstream(video, std::ios::binary) << std::string("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24);
  const std::string expected =
      video.string() + " could not be read: The file extension .mp4 was not recognized as an image format";
  for (const char* command : {"invert_image", "rotate_image", "add_noise_to_image", "find_edges", "luma_map"}) {
    EXPECT_EQ(call(command, {{"path", video.string()}}).text, expected) << command;
  }
  EXPECT_EQ(call("gaussian_blur", {{"path", video.string()}, {"sigma", 2}}).text, expected);
  EXPECT_EQ(call("image_resize", {{"path", video.string()}, {"nwidth", 8}, {"nheight", 8}, {"filter", "Nearest"}}).text,
            expected);
}

// Paths with control characters (and a byte that is not UTF-8) name their
// picture cleaned, wherever the error comes from: the checks before the
// worker, the worker's reading, the system.
TEST_F(PictureNamesInCommands, PathsWithControlCharactersAreNamedCleaned) {
  const fs::path dir = fs::path(home_.path()) / "pictures\tday";
  fs::create_directories(dir);
  const std::string png_start = std::string("\x89PNG\r\n\x1a\n", 8);
  const struct {
    const char* what;
    std::string file;
    std::string shown_file;
    std::string bytes;  // empty: no file
  } cases[] = {
      {"a damaged picture", "bad\x01\x02name\n.png", "bad name .png", png_start + std::string(200, 'x')},
      {"a picture cut short", "esc\x1b[31mcut.png", "esc [31mcut.png", png_start},
      {"a missing picture", "gone\x7f.png", "gone .png", ""},
      {"a line separator", "line\xe2\x80\xa8sep.png", "line sep.png", png_start + std::string(200, 'x')},
      {"a direction override", "right\u202Eto left.png", "right to left.png", png_start + std::string(200, 'x')},
      {"an isolate", "\u2067isolated\u2069.png", " isolated .png", png_start + std::string(200, 'x')},
      {"a name that is not UTF-8", "latin\xe9.png", "latin\xEF\xBF\xBD.png", png_start + std::string(200, 'x')},
      {"a text file", "notes\x01.txt", "notes .txt", "not a picture"},
  };
  const std::string shown_dir = fs::path(home_.path()).string() + "/pictures day/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir / c.file;
    if (!c.bytes.empty()) std::ofstream(file, std::ios::binary) << c.bytes;
    const std::string shown = shown_dir + c.shown_file;
    for (const char* command : {"invert_image", "rotate_image"}) {
      const auto answer = call(command, {{"path", file.string()}});
      EXPECT_FALSE(answer.ok) << command;
      EXPECT_TRUE(fit_to_show(answer.text)) << command << ": " << answer.text;
      EXPECT_NE(answer.text.find(shown), std::string::npos) << command << ": " << answer.text;
    }
    const auto size = call("get_image_metadata", {{"input", file.string()}});
    EXPECT_FALSE(size.ok);
    EXPECT_TRUE(fit_to_show(size.text)) << size.text;
    // A reading error names the picture; the system's own texts stay as they were.
    if (!c.bytes.empty() && c.bytes != "not a picture") {
      EXPECT_NE(size.text.find(shown), std::string::npos) << size.text;
    }
  }
}

}  // namespace
}  // namespace kivo_lib::files
