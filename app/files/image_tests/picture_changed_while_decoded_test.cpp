// Pictures their owner cuts short or rewrites while a picture worker decodes
// them (a shared folder the user picks from): every command answers, with an
// error or with what the whole picture gives, and the worker lives. The
// worker's code runs here, in the test's process, so its hooks see it. The
// changes are made from the decoder's own reads and from the moment its
// header is read, so no timing decides what the decoder meets. While it
// decodes, the picture is never mapped and no descriptor of it may pass to
// a program KIVO starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/tests/command_test_support.h"
#include "app/pictures/picture_file.h"
#include "app/pictures/picture_worker.h"
#include "app/pictures/vips_image.h"
#include "image_fixtures.h"
#include "picture_bytes.h"

namespace kivo_lib::files {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kWidth = 257;
constexpr uint32_t kHeight = 193;

// Smooth ramps with noise on blue, so every encoder makes a file of many
// blocks that decoders read in several pieces.
std::string test_rgb() {
  std::string rgb;
  std::minstd_rand noise(7);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      rgb += static_cast<char>(x * 255 / kWidth);
      rgb += static_cast<char>(y * 255 / kHeight);
      rgb += static_cast<char>(noise() & 0xff);
    }
  }
  return rgb;
}

std::string bytes_of_buffer(void* data, size_t length) {
  std::string bytes(static_cast<const char*>(data), length);
  g_free(data);
  return bytes;
}

// `rgb` encoded by the image library's saver for the extension.
std::string encoded(const std::string& rgb, const std::string& extension) {
  VipsImage* image = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), kWidth, kHeight, 3, VIPS_FORMAT_UCHAR);
  if (!image) return "";
  void* data = nullptr;
  size_t length = 0;
  int failed = -1;
  if (extension == "png") failed = vips_pngsave_buffer(image, &data, &length, nullptr);
  if (extension == "jpg") failed = vips_jpegsave_buffer(image, &data, &length, nullptr);
  if (extension == "webp") failed = vips_webpsave_buffer(image, &data, &length, nullptr);
  if (extension == "gif") failed = vips_gifsave_buffer(image, &data, &length, nullptr);
  if (extension == "tif") failed = vips_tiffsave_buffer(image, &data, &length, nullptr);
  if (extension == "avif") {
    failed = vips_heifsave_buffer(image, &data, &length, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1,
                                  "effort", 0, nullptr);
  }
  if (extension == "hdr") {
    VipsImage* linear = nullptr;
    if (vips_cast_float(image, &linear, nullptr) == 0) {
      failed = vips_radsave_buffer(linear, &data, &length, nullptr);
      g_object_unref(linear);
    }
  }
  std::string bytes;
  if (extension == "ppm") {
    VipsTarget* target = vips_target_new_to_memory();
    if (vips_ppmsave_target(image, target, nullptr) == 0) bytes = testing::bytes_of_target(target);
    g_object_unref(target);
  }
  g_object_unref(image);
  if (failed == 0) bytes = bytes_of_buffer(data, length);
  return bytes;
}

// The pixels as 32-bit float B, G, R channels.
std::string exr_of(const std::string& rgb) {
  return testing::scanline_exr({"B", "G", "R"}, kWidth, kHeight, [&rgb](uint32_t x, uint32_t y, size_t channel) {
    return static_cast<uint8_t>(rgb[(size_t{y} * kWidth + x) * 3 + (2 - channel)]) / 255.0f;
  });
}

struct Picture {
  std::string extension;
  std::string bytes;
  // OpenEXR's loader opens a /proc/self/fd name itself: KIVO sees none of
  // its reads, only its header.
  bool read_by_name;
};

// Every format the image commands read, made once.
const std::vector<Picture>& every_format() {
  static const std::vector<Picture> pictures = [] {
    const std::string rgb = test_rgb();
    std::vector<Picture> made;
    for (const char* extension : {"png", "jpg", "webp", "gif", "tif", "ppm", "hdr", "avif"}) {
      made.push_back({extension, encoded(rgb, extension), false});
    }
    made.push_back({"bmp", testing::bmp_of(kWidth, kHeight, rgb), false});
    made.push_back({"tga", testing::tga_of(kWidth, kHeight, rgb), false});
    made.push_back({"exr", exr_of(rgb), true});
    return made;
  }();
  return pictures;
}

// Whether the process maps the file at `path`.
bool mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string name = line.substr(slash);
    if (name == path || name == path + " (deleted)") return true;
  }
  return false;
}

// Descriptors of the file at `path` that a started program would inherit.
std::vector<int> inheritable(const std::string& path) {
  std::vector<int> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    if (fs::read_symlink(entry.path(), error) != path) continue;
    const int fd = std::stoi(entry.path().filename().string());
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    std::string value;
    while (info >> key >> value) {
      if (key == "flags:" && (std::stoul(value, nullptr, 8) & O_CLOEXEC) == 0) found.push_back(fd);
    }
  }
  return found;
}

// What the hooks do to the picture being decoded, and what they saw.
struct Watch {
  std::mutex mutex;
  std::string path;       // as the command was given it
  std::string real_path;  // as /proc names it
  bool check_descriptors = true;
  // Called with the bytes handed to the decoder so far, or 0 once its header is read.
  std::function<void(uint64_t end, bool header)> act;
  std::vector<std::string> faults;
};
Watch watch;

void look(const std::string& path, uint64_t end, bool header) {
  std::lock_guard lock(watch.mutex);
  if (path != watch.path) return;
  // Once the header is read the loader holds what it reads the pixels from.
  if (header && mapped(watch.real_path)) watch.faults.push_back("the picture is mapped");
  if (header && watch.check_descriptors) {
    for (int fd : inheritable(watch.real_path)) {
      watch.faults.push_back("descriptor " + std::to_string(fd) + " of the picture lacks close-on-exec");
    }
  }
  if (watch.act) watch.act(end, header);
}

void on_read(const std::string& path, int, uint64_t end) { look(path, end, false); }
void on_header(const std::string& path) { look(path, 0, true); }

class PicturesChangedWhileDecoded : public ::testing::Test {
 protected:
  void SetUp() override {
    vips::start();
    vips::after_picture_read = on_read;
    vips::after_picture_header = on_header;
  }
  void TearDown() override {
    vips::after_picture_read = nullptr;
    vips::after_picture_header = nullptr;
    std::lock_guard lock(watch.mutex);
    watch.path.clear();
    watch.act = nullptr;
    watch.faults.clear();
  }

  // The command's answer for the picture written at `name` (lengthened to
  // `length` by a hole when given), with `act` applied to it as it is
  // decoded; faults the hooks saw go to `faults`.
  testing::Answer decode(const char* command, const std::string& name, const Picture& picture,
                         std::function<void(uint64_t, bool)> act, std::vector<std::string>& faults,
                         uint64_t length = 0) {
    const fs::path path = fs::path(home_.path()) / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << picture.bytes;
    if (length > 0) fs::resize_file(path, length);
    {
      std::lock_guard lock(watch.mutex);
      watch.path = path.string();
      watch.real_path = fs::canonical(path).string();
      watch.check_descriptors = true;
      watch.act = std::move(act);
      watch.faults.clear();
    }
    testing::Answer answer = in_worker(command, path.string());
    std::lock_guard lock(watch.mutex);
    watch.path.clear();
    watch.act = nullptr;
    faults = std::move(watch.faults);
    return answer;
  }

  // What the command gives for the whole picture: the metadata answer, or
  // the pixels of the written picture as text.
  std::string result_of(const char* command, const testing::Answer& answer) {
    if (!answer.ok || std::string(command) == "get_image_metadata") return answer.text;
    const testing::Pixels pixels = testing::read_png(testing::answered_path(answer));
    return std::to_string(pixels.width) + "x" + std::to_string(pixels.height) + "x" + std::to_string(pixels.bands) +
           ":" + std::string(pixels.data.begin(), pixels.data.end());
  }

  // The command as its picture worker runs it, here in this process, so
  // that the hooks see the decoder: the answer's text as the command gives it.
  testing::Answer in_worker(const std::string& command, const std::string& path) {
    testing::Answer answer;
    const bool measure = command == "get_image_metadata";
    auto file = vips::open_picture(path, measure ? vips::FolderAnswer::SystemError : vips::FolderAnswer::NotRegularFile);
    if (!file) {
      answer.text = file.error();
      return answer;
    }
    pictures::PictureRequest request;
    request.task = measure                     ? pictures::PictureTask::Measure
                   : command == "rotate_image" ? pictures::PictureTask::Rotate
                                               : pictures::PictureTask::Invert;
    request.name = path;
    request.size = file->size;
    if (measure) {
      const auto got = pictures::perform_request(request, std::move(file->fd), UniqueFd());
      answer.ok = got.ok;
      answer.text = got.ok ? "{\"height\":" + std::to_string(got.height) + ",\"width\":" + std::to_string(got.width) + "}"
                           : got.error;
      return answer;
    }
    const fs::path out = fs::path(home_.path()) / "KIVO" / "temp" /
                         (fs::path(path).stem().string() + (command == "rotate_image" ? "-rotate.png" : "-invert.png"));
    fs::create_directories(out.parent_path());
    UniqueFd output(::open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
    const auto got = pictures::perform_request(request, std::move(file->fd), std::move(output));
    answer.ok = got.ok;
    answer.text = got.ok ? nlohmann::json(out.string()).dump() : got.error;
    return answer;
  }

  commands::testing::TempHome home_;
  commands::AppState state_ = home_.state();
};

constexpr const char* kCommands[] = {"get_image_metadata", "invert_image"};

// Cut to nothing or to half once the header is read, at the decoder's
// first read, or at the first read that reaches half the file.
TEST_F(PicturesChangedWhileDecoded, CutShortTheyAnswerAnErrorOrTheWholePicture) {
  enum class Moment { AfterHeader, FirstRead, HalfRead };
  const struct {
    Moment moment;
    const char* name;
  } moments[] = {{Moment::AfterHeader, "header"}, {Moment::FirstRead, "first"}, {Moment::HalfRead, "half"}};
  for (const Picture& picture : every_format()) {
    ASSERT_GT(picture.bytes.size(), 4096u) << picture.extension;
    for (const char* command : kCommands) {
      std::vector<std::string> faults;
      const testing::Answer whole = decode(command, "whole." + picture.extension, picture, nullptr, faults);
      ASSERT_TRUE(whole.ok) << command << " " << picture.extension << ": " << whole.text;
      EXPECT_EQ(faults, std::vector<std::string>{}) << command << " " << picture.extension;
      const std::string expected = result_of(command, whole);
      for (const auto& moment : moments) {
        // OpenEXR reads by name: KIVO sees the header only.
        if (picture.read_by_name && moment.moment != Moment::AfterHeader) continue;
        for (const uint64_t cut_to : {uint64_t{0}, uint64_t{picture.bytes.size() / 2}}) {
          const std::string name = std::string(moment.name) + std::to_string(cut_to) + "." + picture.extension;
          SCOPED_TRACE(std::string(command) + " " + name);
          bool cut = false;
          const uint64_t half = picture.bytes.size() / 2;
          const std::string path = (fs::path(home_.path()) / name).string();
          auto act = [&, moment = moment.moment](uint64_t end, bool header) {
            const bool now = moment == Moment::AfterHeader ? header
                             : moment == Moment::FirstRead ? !header
                                                           : !header && end >= half;
            if (cut || !now) return;
            cut = ::truncate(path.c_str(), static_cast<off_t>(cut_to)) == 0;
          };
          const testing::Answer answer = decode(command, name, picture, act, faults);
          EXPECT_TRUE(cut) << "the moment never came";
          EXPECT_EQ(faults, std::vector<std::string>{});
          if (answer.ok) {
            EXPECT_EQ(result_of(command, answer), expected) << "a result other than the whole picture's";
          } else {
            EXPECT_FALSE(answer.text.empty());
          }
        }
      }
    }
  }
}

// Bytes overwritten with noise, the file cut or lengthened, at random reads
// of the decoder (seeded, so every run makes the same changes).
TEST_F(PicturesChangedWhileDecoded, BytesChangingUnderTheDecoderGetAnAnswer) {
  for (const Picture& picture : every_format()) {
    for (const char* command : kCommands) {
      for (uint32_t seed = 1; seed <= 6; ++seed) {
        const std::string name = "noise" + std::to_string(seed) + "." + picture.extension;
        SCOPED_TRACE(std::string(command) + " " + name);
        const std::string path = (fs::path(home_.path()) / name).string();
        std::mt19937 random(seed);
        auto act = [&](uint64_t, bool) {
          if (random() % 3 != 0) return;
          const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
          if (fd < 0) return;
          struct stat info {};
          ::fstat(fd, &info);
          const uint64_t size = static_cast<uint64_t>(info.st_size);
          switch (random() % 4) {
            case 0:
              if (::ftruncate(fd, static_cast<off_t>(size == 0 ? 0 : random() % size)) != 0) ADD_FAILURE();
              break;
            case 1:
              if (::ftruncate(fd, static_cast<off_t>(size + random() % 65536)) != 0) ADD_FAILURE();
              break;
            default: {
              std::string noise(1 + random() % 4096, '\0');
              for (char& c : noise) c = static_cast<char>(random());
              const auto at = static_cast<off_t>(size == 0 ? 0 : random() % size);
              if (::pwrite(fd, noise.data(), noise.size(), at) < 0) ADD_FAILURE();
            }
          }
          ::close(fd);
        };
        std::vector<std::string> faults;
        const testing::Answer answer = decode(command, name, picture, act, faults);
        EXPECT_TRUE(answer.ok || !answer.text.empty());
        if (answer.ok && std::string(command) == "invert_image") {
          EXPECT_GT(testing::read_png(testing::answered_path(answer)).width, 0u) << answer.text;
        }
        EXPECT_EQ(faults, std::vector<std::string>{});
      }
    }
  }
}

// WebP and GIF loaders take the whole file into memory: a file past what
// the largest picture needs (here a real picture followed by a sparse hole,
// cheap on disk) is refused before anything past its leading bytes is read.
TEST_F(PicturesChangedWhileDecoded, WholeFileLoadersRefuseFilesPastTheMemoryLimit) {
  for (const Picture& picture : every_format()) {
    if (picture.extension != "webp" && picture.extension != "gif") continue;
    for (const char* command : kCommands) {
      const std::string name = "sparse." + picture.extension;
      SCOPED_TRACE(std::string(command) + " " + name);
      uint64_t furthest = 0;  // the end of the furthest read
      std::vector<std::string> faults;
      const testing::Answer answer = decode(
          command, name, picture, [&](uint64_t end, bool) { furthest = std::max(furthest, end); }, faults,
          uint64_t{900} << 20);
      EXPECT_FALSE(answer.ok);
      EXPECT_NE(answer.text.find("the image file is too large: 943718400 bytes"), std::string::npos) << answer.text;
      EXPECT_LE(furthest, picture.bytes.size()) << "read past the picture's own bytes";
    }
  }
}

// Descriptors of the process a started program would inherit.
std::set<int> inheritable_descriptors() {
  std::set<int> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) found.insert(fd);
  }
  return found;
}

// What the descriptors of the process show while the library writes an
// answer: those a started program would inherit that the process did not
// have before, and the folders of the library's spill files.
struct WriteWatch {
  std::mutex mutex;
  std::set<int> before;
  std::set<int> inherited;
  std::set<std::string> spill_folders;
  int writes = 0;
};
WriteWatch write_watch;

void on_write() {
  std::lock_guard lock(write_watch.mutex);
  ++write_watch.writes;
  for (int fd : inheritable_descriptors()) {
    if (!write_watch.before.contains(fd)) write_watch.inherited.insert(fd);
  }
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::string target = fs::read_symlink(entry.path(), error).string();
    if (error) continue;
    if (target.ends_with(" (deleted)")) target.resize(target.size() - std::string(" (deleted)").size());
    const fs::path file(target);
    if (file.filename().string().starts_with("vips-") && file.extension() == ".v") {
      write_watch.spill_folders.insert(file.parent_path().string());
    }
  }
}

class PictureWrites : public PicturesChangedWhileDecoded {
 protected:
  void SetUp() override {
    PicturesChangedWhileDecoded::SetUp();
    vips::while_picture_written = on_write;
  }
  void TearDown() override {
    vips::while_picture_written = nullptr;
    PicturesChangedWhileDecoded::TearDown();
  }

  // Runs the command on the picture while watching the writes.
  testing::Answer watched(const char* command, const std::string& name, const Picture& picture) {
    {
      std::lock_guard lock(write_watch.mutex);
      write_watch.before = inheritable_descriptors();
      write_watch.inherited.clear();
      write_watch.spill_folders.clear();
      write_watch.writes = 0;
    }
    std::vector<std::string> faults;
    const testing::Answer answer = decode(command, name, picture, nullptr, faults);
    EXPECT_EQ(faults, std::vector<std::string>{});
    return answer;
  }
};

// From every format, inverted (streamed) and rotated (read at random, the
// library's random numbers seeded on the way): the answer is written
// through KIVO's own close-on-exec descriptor, and nothing else the library
// holds meanwhile passes to a started program.
TEST_F(PictureWrites, NoDescriptorIsInheritableWhileAPictureIsWritten) {
  for (const Picture& picture : every_format()) {
    for (const char* command : {"invert_image", "rotate_image"}) {
      SCOPED_TRACE(std::string(command) + " " + picture.extension);
      const testing::Answer answer = watched(command, "written." + picture.extension, picture);
      EXPECT_TRUE(answer.ok) << answer.text;
      std::lock_guard lock(write_watch.mutex);
      EXPECT_GT(write_watch.writes, 0);
      EXPECT_EQ(write_watch.inherited, std::set<int>{});
    }
  }
}

// A picture too large to hold decoded for a rotation is spilled by the
// library to a file, in a folder only this user can enter.
TEST_F(PictureWrites, SpilledPicturesGoToAPrivateFolder) {
  VipsImage* ramp = nullptr;
  ASSERT_EQ(vips_xyz(&ramp, 6600, 6000, nullptr), 0);
  VipsImage* bytes = nullptr;
  ASSERT_EQ(vips_cast_uchar(ramp, &bytes, nullptr), 0);
  VipsImage* bands[3] = {bytes, bytes, bytes};
  VipsImage* rgb = nullptr;
  ASSERT_EQ(vips_bandjoin(bands, &rgb, 3, nullptr), 0);
  void* data = nullptr;
  size_t length = 0;
  ASSERT_EQ(vips_pngsave_buffer(rgb, &data, &length, "compression", 1, nullptr), 0);
  const Picture large{"png", std::string(static_cast<const char*>(data), length), false};
  g_free(data);
  for (VipsImage* image : {ramp, bytes, rgb}) g_object_unref(image);

  const testing::Answer answer = watched("rotate_image", "large.png", large);
  ASSERT_TRUE(answer.ok) << answer.text;
  std::lock_guard lock(write_watch.mutex);
  ASSERT_FALSE(write_watch.spill_folders.empty()) << "the library held the picture in memory";
  for (const std::string& folder : write_watch.spill_folders) {
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder;
    EXPECT_EQ(info.st_uid, ::geteuid()) << folder;
    EXPECT_EQ(info.st_mode & 077, 0u) << folder << " can be entered by others";
  }
  EXPECT_EQ(write_watch.inherited, std::set<int>{});
}

// OpenEXR's reader allocates what a header attribute declares before reading
// it: one that claims far more than the file holds is refused before it.
TEST_F(PicturesChangedWhileDecoded, AnOpenExrAttributeLongerThanItsFileIsRefused) {
  for (const Picture& picture : every_format()) {
    if (picture.extension != "exr") continue;
    Picture damaged = picture;
    const size_t size_at = damaged.bytes.find(std::string("compression\0compression\0", 24)) + 24;
    ASSERT_GT(size_at, 24u);
    damaged.bytes.replace(size_at, 4, testing::le(0x7ffffff0u, 4));
    for (const char* command : kCommands) {
      std::vector<std::string> faults;
      const testing::Answer answer = decode(command, "damaged.exr", damaged, nullptr, faults);
      EXPECT_FALSE(answer.ok) << command;
      EXPECT_NE(answer.text.find("the OpenEXR file is damaged: its attribute compression claims 2147483632 bytes"),
                std::string::npos)
          << command << ": " << answer.text;
    }
  }
}

// OpenEXR reads each header attribute from where its reader of the last one
// stopped: an attribute whose size says otherwise than what its reader reads
// (a channel list without its end, a box2i longer than its 16 bytes) would
// hide from the check an attribute claiming 1 GiB, which OpenEXR allocates
// (and, under a sanitizer, fills for minutes). Such a header is refused
// before OpenEXR runs.
TEST_F(PicturesChangedWhileDecoded, AnOpenExrAttributeItsReaderReadsOtherwiseIsRefused) {
  const struct {
    const char* name;
    std::string bytes;
    std::string refusal;
  } cases[] = {
      {"channel list without its end", testing::exr_chlist_unended(),
       "the OpenEXR file is damaged: its attribute shadow claims 18 bytes, but its channel list does not end within "
       "them"},
      {"box2i longer than it reads", testing::exr_box_longer_than_read(),
       "the OpenEXR file is damaged: its attribute shadowWindow claims 32 bytes, but a box2i takes 16"},
  };
  for (const auto& c : cases) {
    for (const char* command : kCommands) {
      SCOPED_TRACE(std::string(c.name) + " " + command);
      std::vector<std::string> faults;
      const testing::Answer answer = decode(command, "damaged.exr", {"exr", c.bytes, true}, nullptr, faults);
      EXPECT_FALSE(answer.ok);
      EXPECT_NE(answer.text.find(c.refusal), std::string::npos) << answer.text;
    }
  }
}

// The library keeps one error text for the process: a failed command
// answers its own call's, never what an earlier command left there (reading
// an AVIF's size leaves "source: bad seek to ..." from a loader tried on the
// way, and a damaged OpenEXR or PNG answered with it).
TEST_F(PicturesChangedWhileDecoded, AnAnswersErrorTextIsItsOwnCalls) {
  std::map<std::string, const Picture*> by_extension;
  for (const Picture& picture : every_format()) by_extension[picture.extension] = &picture;
  for (const char* damaged : {"exr", "tif", "png"}) {
    const Picture& whole = *by_extension.at(damaged);
    const Picture cut{whole.extension, whole.bytes.substr(0, whole.bytes.size() / 2), whole.read_by_name};
    for (const char* command : kCommands) {
      SCOPED_TRACE(std::string(command) + " " + damaged);
      std::vector<std::string> faults;
      const testing::Answer earlier = decode("get_image_metadata", "earlier.avif", *by_extension.at("avif"), nullptr,
                                             faults);
      ASSERT_TRUE(earlier.ok) << earlier.text;
      // What the library may still hold of earlier work, as that AVIF left it.
      vips_error("source", "%s", "bad seek to 7730 (left by an earlier command)");
      const testing::Answer answer = decode(command, std::string("cut.") + damaged, cut, nullptr, faults);
      ASSERT_FALSE(answer.ok);
      EXPECT_FALSE(answer.text.empty());
      EXPECT_EQ(answer.text.find("source: bad seek"), std::string::npos) << answer.text;
    }
  }
}

}  // namespace
}  // namespace kivo_lib::files
