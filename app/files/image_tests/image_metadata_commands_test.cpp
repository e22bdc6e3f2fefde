// get_image_metadata and png_load_metadata through the interface's command
// table: MP4 sizes and every reader error from fixtures built by
// tools/image/mp4_fixtures.py (hand-built boxes and ffmpeg encodes), image
// sizes from the fixtures of tools/image/image_tool_references.py, and the
// embedded render record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "app/commands/tests/command_test_support.h"
#include "app/pictures/vips_image.h"
#include "core/files/atomic_file.h"
#include "core/files/files.h"
#include "image_fixtures.h"

namespace kivo_lib::files {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::script_fixtures;

// Each test gets its own temporary home. home_ must stay declared before state_, which is
// initialised from it. The two helpers differ in the argument key as well as the command:
// get_image_metadata takes "input", png_load_metadata takes "path".
class ImageMetadataCommands : public ::testing::Test {
 protected:
  testing::Answer size_of(const std::string& path) { return call("get_image_metadata", {{"input", path}}, state_); }
  testing::Answer record_of(const std::string& path) { return call("png_load_metadata", {{"path", path}}, state_); }

  commands::testing::TempHome home_;
  commands::AppState state_ = home_.state();
};

TEST_F(ImageMetadataCommands, Mp4SizesAndReaderErrors) {
  const fs::path dir = script_fixtures("tools/image/mp4_fixtures.py", "--ffmpeg");
  struct Case {
    const char* file;
    bool ok;
    const char* answer;
  };
  // Each answer is the complete text, not a part of it: the size as JSON with height before width,
  // or the exact error. A change of wording in the reader therefore fails here.
  const Case cases[] = {
      {"h264_1080p", true, R"({"height":1080,"width":1920})"},
      {"hevc", true, R"({"height":360,"width":640})"},
      {"fragmented", true, R"({"height":240,"width":320})"},
      {"audio_only", false, "no md"},
      {"sparse_4g", true, R"({"height":720,"width":1280})"},
      {"avc_after_mdat", true, R"({"height":600,"width":800})"},
      {"hevc_header_size", true, R"({"height":720,"width":1280})"},
      {"tkhd_version_1", true, R"({"height":480,"width":640})"},
      {"sound_then_video", true, R"({"height":240,"width":320})"},
      {"video_before_timecode", true, R"({"height":288,"width":352})"},
      {"timecode_before_video", false, "unsupported handler type"},
      {"fragment_of_known_track", true, R"({"height":360,"width":640})"},
      {"last_box_runs_to_end", true, R"({"height":576,"width":720})"},
      {"large_size_box", true, R"({"height":50,"width":100})"},
      {"udta_zero_terminator", true, R"({"height":90,"width":160})"},
      {"empty", false, "ftyp not found"},
      {"no_ftyp", false, "ftyp not found"},
      {"no_moov", false, "moov not found"},
      {"box_larger_than_file", false, "file contains a box with a larger size than it"},
      {"size64_too_small", false, "64-bit box size too small"},
      {"size32_too_small", false, "box size too small"},
      {"nested_size_too_small", false, "box size too small"},
      {"ends_inside_header", false, "failed to fill whole buffer"},
      {"moov_child_too_big", false, "moov box contains a box with a larger size than it"},
      {"trak_child_too_big", false, "trak box contains a box with a larger size than it"},
      {"mdia_child_too_big", false, "mdia box contains a box with a larger size than it"},
      {"minf_child_too_big", false, "minf box contains a box with a larger size than it"},
      {"stbl_child_too_big", false, "stbl box contains a box with a larger size than it"},
      {"udta_child_too_big", false, "udta box contains a box with a larger size than it"},
      {"moof_child_too_big", false, "moof box contains a box with a larger size than it"},
      {"traf_child_too_big", false, "traf box contains a box with a larger size than it"},
      {"no_mfhd", false, "mfhd not found"},
      {"no_tfhd", false, "tfhd not found"},
      {"no_mvhd", false, "mvhd not found"},
      {"no_tkhd", false, "tkhd not found"},
      {"no_mdia", false, "mdia not found"},
      {"no_stbl", false, "stbl not found"},
      {"track_id_zero", false, "illegal track id 0"},
      {"fragment_of_unknown_track", false, "trak[7] not found"},
      {"mvhd_version_2", false, "version must be 0 or 1"},
      {"hdlr_too_small", false, "hdlr size too small"},
      {"stsz_count_too_large", false, "stsz entry count larger than its box"},
      {"audio_only_hand_built", false, "no md"},
      {"no_tracks", false, "no md"},
  };
  for (const Case& c : cases) {
    const auto answer = size_of((dir / (std::string(c.file) + ".mp4")).string());
    // EXPECT lets the loop go on after a failure, so one run reports every case that differs, by
    // its file name.
    EXPECT_EQ(answer.ok, c.ok) << c.file << ": " << answer.text;
    EXPECT_EQ(answer.text, c.answer) << c.file;
  }
}

TEST_F(ImageMetadataCommands, ExtensionChoosesTheReader) {
  const fs::path images = script_fixtures("tools/image/image_tool_references.py");
  const fs::path videos = script_fixtures("tools/image/mp4_fixtures.py", "--ffmpeg");
  const fs::path dir = home_.path();
  // The same PNG under three names, so only the name can explain the different answers. A name
  // that is nothing but ".mp4" has no extension in the sense of std::filesystem, and is expected
  // to answer like "noextension".
  testing::copy_file(images / "rgb.png", dir / "noextension");
  testing::copy_file(images / "rgb.png", dir / ".mp4");
  testing::copy_file(images / "rgb.png", dir / "named.jpeg");  // sniffed: a PNG after all
  testing::copy_file(videos / "h264_1080p.mp4", dir / "upper.MP4");
  // Only the eight signature bytes, with no header chunk behind them, so there is no size to find.
  std::ofstream(dir / "damaged.png") << "\x89PNG\r\n\x1a\n";

  EXPECT_EQ(size_of((dir / "noextension").string()).text, "no metadata");
  EXPECT_EQ(size_of((dir / ".mp4").string()).text, "no metadata");
  EXPECT_EQ(size_of((dir / "named.jpeg").string()).text, R"({"height":23,"width":37})");
  // The extension is matched by case: .MP4 must not reach the MP4 reader. The error's wording is
  // left open; the test only asks that the call fails and that the video's height, 1080, does not
  // appear.
  const auto upper = size_of((dir / "upper.MP4").string());
  EXPECT_FALSE(upper.ok);
  EXPECT_EQ(upper.text.find("1080"), std::string::npos) << upper.text;
  const auto damaged = size_of((dir / "damaged.png").string());
  EXPECT_FALSE(damaged.ok);
  EXPECT_FALSE(damaged.text.empty());
  // A path without a file gives the same system error from the image reader and from the MP4
  // reader.
  EXPECT_EQ(size_of((dir / "missing.png").string()).text, "No such file or directory (os error 2)");
  EXPECT_EQ(size_of((dir / "missing.mp4").string()).text, "No such file or directory (os error 2)");
}

TEST_F(ImageMetadataCommands, ImageSizesOfEveryFormat) {
  const fs::path images = script_fixtures("tools/image/image_tool_references.py");
  // Width and height differ in each picture, and no two pictures share a size, so swapped numbers
  // or an answer for the wrong file would show. Grey, alpha and 16-bit pictures are there because
  // the size must not depend on bands or depth.
  const std::pair<const char*, const char*> cases[] = {
      {"rgb.png", R"({"height":23,"width":37})"},       {"rgba.png", R"({"height":19,"width":31})"},
      {"grey.png", R"({"height":17,"width":29})"},      {"rgb16.png", R"({"height":21,"width":33})"},
      {"grey16.png", R"({"height":15,"width":27})"},    {"photo.jpg", R"({"height":27,"width":41})"},
      {"lossless.webp", R"({"height":25,"width":35})"},
  };
  for (const auto& [name, expected] : cases) {
    const auto answer = size_of((images / name).string());
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    EXPECT_EQ(answer.text, expected) << name;
  }
}

// huge.png declares 20000 x 8 pixels but holds one row: refused from the
// header, before any decoding could fail.
TEST_F(ImageMetadataCommands, OversizedHeaderIsRefusedBeforeDecoding) {
  const fs::path images = script_fixtures("tools/image/image_tool_references.py");
  const auto answer = size_of((images / "huge.png").string());
  EXPECT_FALSE(answer.ok);
  // The size in the message tells this refusal from a decoder's complaint about the absent rows.
  EXPECT_NE(answer.text.find("20000x8 is outside the supported range"), std::string::npos) << answer.text;
}

// Files no image loader may see: empty ones (an empty WebP or GIF once ended
// the whole process inside the image library), headers cut short, contents
// of another format than the extension names, and headers declaring sizes
// past the limits.
TEST_F(ImageMetadataCommands, HostileImageFilesAreRefusedBeforeLoading) {
  const fs::path dir = home_.path();
  const std::string png = kivo_core::files::read_file(
      (script_fixtures("tools/image/image_tool_references.py") / "rgb.png").string()).value();
  // The last six bytes are the canvas width and height, each stored as 24 bits, low byte first,
  // and one less than the real value: 1f 4e 00 is 0x4e1f = 19999, so 20000. The length 30 is given
  // because the literal holds NULs, where a plain string would end.
  const std::string vp8x_huge("RIFF\x1e\0\0\0WEBPVP8X\x0a\0\0\0\0\0\0\0\x1f\x4e\0\x1f\x4e\0", 30);
  // wide.png is a real PNG with bytes 16 to 23 replaced, its width and height, high byte first: 00
  // 01 00 00 is 65536 and 00 00 00 10 is 16. The header chunk's checksum is not renewed, so the
  // size has to be judged before a loader could object to that. In huge.gif the two 16-bit fields
  // are ff ff, 65535 each.
  const struct {
    const char* name;
    std::string bytes;
    const char* error_part;
  } cases[] = {
      {"empty.webp", "", "the image file is empty"},
      {"empty.gif", "", "the image file is empty"},
      {"empty.png", "", "the image file is empty"},
      {"empty.jpg", "", "the image file is empty"},
      {"empty.tif", "", "the image file is empty"},
      {"short.webp", std::string("RIFF\x04\0\0\0WEBP", 12), "the WebP file is truncated: 12 bytes"},
      {"short.gif", std::string("GIF89a\x01\0", 8), "the GIF file is truncated: 8 bytes"},
      {"text.gif", "not a picture", "the file content is not GIF as its extension .gif says"},
      {"text.webp", "plain text", "the file content is not WebP as its extension .webp says"},
      {"huge.webp", vp8x_huge, "20000x20000 is outside the supported range"},
      {"huge.gif", std::string("GIF89a\xff\xff\xff\xff\0\0\0", 13), "65535x65535 is outside the supported range"},
      {"wide.png", png.substr(0, 16) + std::string("\0\1\0\0\0\0\0\x10", 8) + png.substr(24),
       "65536x16 is outside the supported range"},
  };
  for (const auto& c : cases) {
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the command reads it. Writing a std::string keeps the NULs inside.
    std::ofstream(dir / c.name, std::ios::binary) << c.bytes;
    const auto answer = size_of((dir / c.name).string());
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_NE(answer.text.find(c.error_part), std::string::npos) << c.name << ": " << answer.text;
  }
  // A pipe would hold the reader until someone writes to it.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  EXPECT_EQ(size_of((dir / "pipe.png").string()).text, "not a regular file: " + (dir / "pipe.png").string());
  // A known format under another extension is still measured by its content.
  std::ofstream(dir / "png-inside.webp", std::ios::binary) << png;
  EXPECT_EQ(size_of((dir / "png-inside.webp").string()).text, R"({"height":23,"width":37})");
}

// Neither reader may block on what is at the path: a pipe without a writer
// once held a worker in open() until someone wrote to it.
TEST_F(ImageMetadataCommands, PipesAndDevicesAreRefusedAtOnce) {
  const fs::path dir = home_.path();
  for (const char* name : {"x.png", "x.mp4"}) ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
  // The name ends in .png but the link leads to a device, so the check has to look at the target.
  // The error still shows the link's own path.
  fs::create_symlink("/dev/null", dir / "device.png");
  // Both commands refuse with the same words, but png_load_metadata adds " error getting png no
  // metadata" to a read error, while get_image_metadata gives it bare.
  const struct {
    const char* command;
    const char* key;
    std::string path;
    std::string answer;
  } cases[] = {
      {"png_load_metadata", "path", (dir / "x.png").string(),
       "not a regular file: " + (dir / "x.png").string() + " error getting png no metadata"},
      {"png_load_metadata", "path", (dir / "device.png").string(),
       "not a regular file: " + (dir / "device.png").string() + " error getting png no metadata"},
      {"get_image_metadata", "input", (dir / "x.mp4").string(), "not a regular file: " + (dir / "x.mp4").string()},
      {"get_image_metadata", "input", (dir / "x.png").string(), "not a regular file: " + (dir / "x.png").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.path);
    // On a thread of its own, so a reader held in open() fails the test.
    auto task = std::make_shared<std::packaged_task<testing::Answer()>>(
        [this, &c] { return call(c.command, {{c.key, c.path}}, state_); });
    // The shared pointer keeps the task alive for the detached thread even when this iteration has
    // ended. A packaged_task's future does not wait in its destructor, as one from std::async
    // would, so a held reader cannot block the test there.
    auto answer = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    const bool back = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!back) {
      // A writer lets the held reader go, so the test program can end.
      const int writer = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
      // O_NONBLOCK makes the open fail at once when no reader has the pipe open, instead of
      // blocking this thread too. Closing the writer gives the reader an end of file.
      if (writer >= 0) ::close(writer);
      // The task uses c, this and state_ by reference, and the assertion below ends the test, so
      // the thread gets time to finish before they go away.
      answer.wait_for(std::chrono::seconds(10));
    }
    // Must come before get(), which would wait without limit for a reader that is still held.
    ASSERT_TRUE(back);
    EXPECT_EQ(answer.get().text, c.answer);
  }
}

// What swap_in_fifo renames over the picture just checked.
std::string fifo_to_swap_in;

// The source comes from the global, as the hook is handed only the picture's path. rename replaces
// the name in one step, while a descriptor opened earlier stays on the old file; that is what lets
// the command finish with the picture it checked. A second call for the same picture finds the
// source gone and changes nothing.
void swap_in_fifo(const std::string& path) { ::rename(fifo_to_swap_in.c_str(), path.c_str()); }

// A picture's name taken over by a FIFO right after the file was checked
// (by a program that may write the folder): the command answers for the
// picture it checked and never waits on the FIFO, whether the loader reads
// the descriptor (PNG, JPEG, WebP) or the bytes read from it (TGA, BMP).
TEST_F(ImageMetadataCommands, APictureSwappedForAFifoAfterItsCheckIsStillDecoded) {
  const fs::path images = script_fixtures("tools/image/image_tool_references.py");
  const fs::path dir = home_.path();
  auto bytes_of = [&](const char* name) { return kivo_core::files::read_file((images / name).string()).value(); };
  // Two rows of three pixels, 3 * 2 * 3 = 18 bytes. The length is spelled out because one of them
  // is 0, which would end a plain literal.
  const std::string rgb("\x10\x20\x30\xff\x00\x80\x01\x02\x03\x40\x50\x60\x70\x80\x90\xa0\xb0\xc0", 18);
  testing::Pixels inverted{3, 2, 3, {}, false};
  // Inverting takes each byte from 255: the first pixel 10 20 30 becomes ef df cf, and ff becomes
  // 00.
  for (char c : rgb) inverted.data.push_back(static_cast<uint8_t>(255 - static_cast<uint8_t>(c)));
  // A case with an answer checks only that text. One with an empty answer runs a tool, and the
  // picture it writes is compared with `written`, either a reference from the fixtures or the
  // inverted pixels worked out above.
  const struct {
    const char* command;
    nlohmann::json args;  // besides the picture's path
    std::string name;
    std::string bytes;
    std::string answer;        // get_image_metadata's
    testing::Pixels written;  // what a tool writes
  } cases[] = {
      {"get_image_metadata", {}, "a.png", bytes_of("rgb.png"), R"({"height":23,"width":37})", {}},
      {"get_image_metadata", {}, "b.jpg", bytes_of("photo.jpg"), R"({"height":27,"width":41})", {}},
      {"get_image_metadata", {}, "c.webp", bytes_of("lossless.webp"), R"({"height":25,"width":35})", {}},
      {"get_image_metadata", {}, "d.tga", testing::tga_of(3, 2, rgb), R"({"height":2,"width":3})", {}},
      {"get_image_metadata", {}, "e.bmp", testing::bmp_of(3, 2, rgb), R"({"height":2,"width":3})", {}},
      {"invert_image", {}, "f.png", bytes_of("rgb.png"), "", testing::read_png((images / "rgb.invert.png").string())},
      {"rotate_image", {}, "g.jpg", bytes_of("photo.jpg"), "",
       testing::read_png((images / "photo.rotate.png").string())},
      {"image_resize", {{"nwidth", 19}, {"nheight", 11}, {"filter", "Nearest"}}, "h.png", bytes_of("rgb.png"), "",
       testing::read_png((images / "rgb.resize-Nearest-19x11.png").string())},
      {"invert_image", {}, "i.tga", testing::tga_of(3, 2, rgb), "", inverted},
      {"invert_image", {}, "j.bmp", testing::bmp_of(3, 2, rgb), "", inverted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.name);
    const std::string picture = (dir / c.name).string();
    std::ofstream(picture, std::ios::binary) << c.bytes;
    // Set, like the hook below, before the thread starts, since swap_in_fifo reads it while the
    // command runs.
    fifo_to_swap_in = (dir / (c.name + ".fifo")).string();
    ASSERT_EQ(::mkfifo(fifo_to_swap_in.c_str(), 0600), 0);
    nlohmann::json args = c.args;
    // Cases without further arguments start from a null JSON value, which turns into an object at
    // this first key. The command is made a std::string so that the text is compared, not the
    // pointer.
    args[std::string(c.command) == "get_image_metadata" ? "input" : "path"] = picture;
    vips::after_picture_check = swap_in_fifo;
    // args is copied into the task because the local one ends with this iteration, which the
    // detached thread may outlive.
    auto task = std::make_shared<std::packaged_task<testing::Answer()>>(
        [this, command = c.command, args] { return call(command, args, state_); });
    auto answer = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    // A command that came back in time skips the loop below. Otherwise the loop tries up to 600
    // times, 50 ms apart, about 30 seconds, to let the reader go.
    const bool back = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // A reader held by the FIFO is let go by a writer that comes and goes,
    // as often as it opens the FIFO again, so the test program can end.
    for (int i = 0; !back && i < 600 && answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
         ++i) {
      // By now the picture's name belongs to the FIFO, so this is the path to open. If the swap
      // did not happen it is still the regular file, which is left as it was, as the open does not
      // truncate.
      const int writer = ::open(picture.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    // Cleared before the assertions, because a failed ASSERT leaves the test at once and the hook
    // would stay set for the tests that follow.
    vips::after_picture_check = nullptr;
    ASSERT_TRUE(back) << "held by the FIFO";
    // Without this check a case would pass even if the hook had not run, having tested an ordinary
    // read.
    EXPECT_TRUE(fs::is_fifo(picture)) << "the FIFO was not swapped in";
    const testing::Answer got = answer.get();
    if (!c.answer.empty()) {
      EXPECT_EQ(got.text, c.answer);
      continue;
    }
    const std::string written = testing::answered_path(got);
    // An error or a declined command gives an empty path; the answer's text is printed to say why.
    ASSERT_FALSE(written.empty()) << got.text;
    const testing::Pixels pixels = testing::read_png(written);
    // The sides are compared apart from the data, as a byte count alone cannot tell 19 x 11 from
    // 11 x 19.
    EXPECT_EQ(pixels.width, c.written.width);
    EXPECT_EQ(pixels.height, c.written.height);
    EXPECT_EQ(pixels.bands, c.written.bands);
    EXPECT_EQ(pixels.data, c.written.data);
  }
}

TEST_F(ImageMetadataCommands, SourcePathsMustBeAbsoluteWithoutNul) {
  // The test makes no such files, yet the answers speak of the path and not of an absent file: the
  // form is judged before the file is opened. In the next case the length 12 covers the NUL and
  // what follows it; without it the path would end at /tmp/a.
  EXPECT_EQ(size_of("relative/cat.png").text, "path outside the app folder: relative/cat.png");
  // The NUL is shown escaped, as every file command shows it.
  EXPECT_EQ(size_of(std::string("/tmp/a\0b.png", 12)).text, "path outside the app folder: /tmp/a\\0b.png");
  EXPECT_EQ(record_of("cat.png").text, "path outside the app folder: cat.png error getting png no metadata");
  // Called directly, because size_of would supply the key. The error names both the command and
  // the key it lacks.
  EXPECT_EQ(call("get_image_metadata", nlohmann::json::object(), state_).text,
            "invalid args `input` for command `get_image_metadata`: command get_image_metadata missing required key "
            "input");
}

TEST_F(ImageMetadataCommands, RenderRecordOfPngAndMp4) {
  const fs::path images = script_fixtures("tools/image/image_tool_references.py");
  const fs::path videos = script_fixtures("tools/image/mp4_fixtures.py", "--ffmpeg");
  const fs::path dir = home_.path();
  // Only four fields are set. The answers are compared with the record's own JSON text, so the
  // fields left at their defaults have to survive the round trip too.
  kivo_core::entities::RenderModelV3 record;
  record.status = "FINISHED";
  record.pos = "a lighthouse at dusk";
  record.steps = 12;
  record.pipeline = "SDXL";
  // Copies, because save_metadata writes into the file it is given and the fixture folders are
  // shared with other tests and processes.
  testing::copy_file(images / "rgb.png", dir / "render.png");
  testing::copy_file(videos / "h264_1080p.mp4", dir / "render.mp4");
  testing::copy_file(images / "rgb.png", dir / "plain.png");
  testing::copy_file(images / "photo.jpg", dir / "photo.jpg");
  kivo_core::files::save_metadata((dir / "render.png").string(), record);
  kivo_core::files::save_metadata((dir / "render.mp4").string(), record);

  const auto png = record_of((dir / "render.png").string());
  EXPECT_TRUE(png.ok) << png.text;
  // The answer must equal the saved record's text to the letter, so a change in key order or
  // number format would fail as well.
  EXPECT_EQ(png.text, record.to_json_text());
  const auto mp4 = record_of((dir / "render.mp4").string());
  EXPECT_TRUE(mp4.ok) << mp4.text;
  EXPECT_EQ(mp4.text, record.to_json_text());
  // The record does not disturb the video size.
  EXPECT_EQ(size_of((dir / "render.mp4").string()).text, R"({"height":1080,"width":1920})");

  // A readable picture without a record answers plain "no metadata", for a PNG and a JPEG alike.
  EXPECT_EQ(record_of((dir / "plain.png").string()).text, "no metadata");
  EXPECT_EQ(record_of((dir / "photo.jpg").string()).text, "no metadata");
  // A file that cannot be opened gives the system's error with the command's own ending instead,
  // so a caller can tell it from a picture that has no record.
  EXPECT_EQ(record_of((dir / "missing.png").string()).text,
            "No such file or directory (os error 2) error getting png no metadata");
}

}  // namespace
}  // namespace kivo_lib::files
