/*
 * Makes the inputs of the image command tests and reads back what the commands answer and write.
 * script_fixtures runs a Python script into a folder of the build tree and returns that folder;
 * call sends a command through the interface's table and flattens the outcome to an Answer;
 * answered_path takes the written file's path out of it, and read_png decodes that file for
 * comparison. The other helpers build pictures byte by byte, mount file systems and plant earlier
 * outputs. While the program's globals are set up, KIVO_PICTURE_WORKER is set too, unless it
 * already has a value.
 */
#include "image_fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/commands/registered_commands.h"
#include "app/files/output_names.h"
#include "app/files/picture_temp_folder.h"
#include "app/pictures/vips_image.h"
#include "platform/build_paths.h"

namespace kivo_lib::files::testing {

namespace fs = std::filesystem;

namespace {

// As the program does at its start, before any thread reads TMPDIR; and the
// picture workers are this build's program with the hook that holds a
// picture (app/pictures/tests/held_picture_worker.cpp).
const bool picture_folder_chosen =
    (use_picture_temp_folder(),
     ::setenv("KIVO_PICTURE_WORKER",
              (kivo_build::binary_dir() + "/app/pictures/tests/kivo-picture-worker-for-tests").c_str(), 0),
     true);

// One shell word: a quote inside closes the string, adds an escaped quote and opens it again, so
// it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

fs::path script_fixtures(const std::string& script, const std::string& extra_args) {
  const fs::path script_path = fs::path(kivo_build::source_dir()) / script;
  const fs::path out = fs::path(kivo_build::binary_dir()) / "fixtures" / script_path.stem();
  fs::create_directories(out.parent_path());
  // The lock file lies beside the output folder, not in it, so remove_all below leaves it alone. A
  // process that comes while another runs the script waits in flock, then finds the stamp fresh
  // and skips the script. O_CLOEXEC keeps the descriptor out of the Python child.
  const int lock = ::open((out.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  EXPECT_GE(lock, 0);
  ::flock(lock, LOCK_EX);
  const fs::path stamp = out.string() + ".done";
  std::error_code error;
  // Only the script's own time is compared with the stamp's. extra_args enters neither this check
  // nor the folder's name, so tests sharing a script have to pass the same ones.
  const bool fresh = fs::exists(stamp) && fs::exists(out) &&
                     fs::last_write_time(stamp, error) >= fs::last_write_time(script_path, error);
  if (!fresh) {
    fs::remove_all(out, error);
    const fs::path log = out.string() + ".log";
    // The two paths are quoted; extra_args goes in bare, so it can carry several options separated
    // by spaces.
    const std::string command = "/usr/bin/python3 " + quoted(script_path.string()) + " " + quoted(out.string()) + " " +
                                extra_args + " >" + quoted(log.string()) + " 2>&1";
    const int status = std::system(command.c_str());
    if (status != 0) {
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      ADD_FAILURE() << "fixture script " << script << " failed:\n" << text.str();
    } else {
      // Written after the script returned 0, so the stamp's time is later than that of the script
      // that filled the folder.
      std::ofstream(stamp) << "ok\n";
    }
  }
  ::close(lock);
  return out;
}

Pixels read_png(const std::string& path) {
  vips::start();
  Pixels pixels;
  VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr);
  if (!image) {
    ADD_FAILURE() << "cannot read " << path << ": " << vips::error_text();
    return pixels;
  }
  size_t size = 0;
  // vips opens a file lazily: the pixels are decoded here, into one block without row padding that
  // the caller frees with g_free.
  void* memory = vips_image_write_to_memory(image, &size);
  pixels.width = static_cast<uint32_t>(image->Xsize);
  pixels.height = static_cast<uint32_t>(image->Ysize);
  pixels.bands = static_cast<uint32_t>(image->Bands);
  pixels.has_alpha = vips_image_hasalpha(image);
  // The data is compared byte by byte, one byte per band; a 16-bit picture would hold two.
  if (image->BandFmt != VIPS_FORMAT_UCHAR) ADD_FAILURE() << path << " is not 8-bit";
  if (memory) {
    pixels.data.assign(static_cast<uint8_t*>(memory), static_cast<uint8_t*>(memory) + size);
    g_free(memory);
  }
  g_object_unref(image);
  return pixels;
}

Answer call(const std::string& name, const nlohmann::json& args, const commands::AppState& state) {
  auto answer = commands::interface_command_table().invoke(name, commands::InvokePayload::json(args), state);
  // Two layers are unpacked: no answer at all means declined, otherwise the inner result holds
  // either the value or the error text.
  if (!answer) return {true, false, ""};
  if (*answer) return {false, true, answer->value()};
  return {false, false, answer->error()};
}

std::string answered_path(const Answer& answer) {
  if (!answer.ok) return "";
  // With exceptions off, text that is not JSON parses to a discarded value, which is not a string
  // either and so also gives "".
  const auto value = nlohmann::json::parse(answer.text, nullptr, false);
  return value.is_string() ? value.get<std::string>() : "";
}

void copy_file(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  // A directory is listed in no particular order; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Takes the lowest byte first: le(300, 2) gives 2c 01. `bytes` may be at most 4, as a shift by 32
// or more is undefined for this type.
std::string le(uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
  return out;
}

std::string tga_of(uint32_t width, uint32_t height, const std::string& rgb) {
  // An 18-byte header: type 2 is uncompressed true colour, 0x18 is 24 bits a pixel and 0x20 puts
  // the first row at the top. The length 3 is needed because the literal starts with a NUL. Pixels
  // follow as blue, green, red.
  std::string out = std::string("\0\0\2", 3) + std::string(9, '\0') + le(width, 2) + le(height, 2) + "\x18\x20";
  for (size_t i = 0; i < rgb.size(); i += 3) out += {rgb[i + 2], rgb[i + 1], rgb[i]};
  return out;
}

std::string bmp_of(uint32_t width, uint32_t height, const std::string& rgb) {
  // BMP rows are padded to a multiple of 4 bytes: at width 3, 9 bytes become (9 + 3) / 4 * 4 = 12,
  // so a 3 x 2 picture takes 54 + 24 = 78 bytes.
  const uint32_t row_bytes = (width * 3 + 3) / 4 * 4;
  std::string out = "BM" + le(54 + row_bytes * height, 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(width, 4) +
                    le(height, 4) + le(1, 2) + le(24, 2) + le(0, 4) + le(row_bytes * height, 4) + le(2835, 4) +
                    le(2835, 4) + le(0, 4) + le(0, 4);
  // The test comes before the decrement, so row 0 is still written and the unsigned counter ends
  // the loop without being used after it wraps.
  for (uint32_t y = height; y-- > 0;) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t i = (static_cast<size_t>(y) * width + x) * 3;
      out += {rgb[i + 2], rgb[i + 1], rgb[i]};
    }
    out.append(row_bytes - width * 3, '\0');
  }
  return out;
}

const char* name_of(FileSystem file_system) {
  switch (file_system) {
    case FileSystem::TestFolder: return "TestFolder";
    case FileSystem::Tmpfs: return "Tmpfs";
    case FileSystem::Ramfs: return "Ramfs";
  }
  return "?";
}

// A refused mount does not fail the test here: it leaves the reason in refusal_ for the caller to
// act on. TestFolder returns early with mounted_ false, so the destructor unmounts nothing.
MountedFolder::MountedFolder(FileSystem file_system, const fs::path& folder) : folder_(folder) {
  fs::create_directories(folder);
  if (file_system == FileSystem::TestFolder) return;
  const char* type = file_system == FileSystem::Tmpfs ? "tmpfs" : "ramfs";
  if (::mount(type, folder.c_str(), type, MS_NOSUID | MS_NODEV, "mode=0755") == 0) {
    mounted_ = true;
  } else {
    refusal_ = std::string(type) + " cannot be mounted here (" + std::strerror(errno) + "): mounting takes root";
  }
}

MountedFolder::~MountedFolder() {
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

bool keeps_user_attributes(const fs::path& folder) {
  const fs::path probe = folder / ".attribute-probe";
  std::ofstream(probe) << "probe";
  // A failure for whatever reason counts as no, also when the probe file could not be made.
  const bool kept = ::setxattr(probe.c_str(), "user.kivo.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return kept;
}

void plant_recorded_output(const fs::path& folder, const std::string& name, const std::string& source,
                           const std::string& content) {
  std::ofstream(folder / name, std::ios::binary) << content;
  // The record holds the file's inode, size and modification time, so the content must be written
  // and closed before stat. Adding the attribute afterwards changes none of the three.
  struct stat info{};
  ASSERT_EQ(::stat((folder / name).c_str(), &info), 0) << name;
  const std::string record = output_record_bytes({source, true, static_cast<uint64_t>(info.st_ino),
                                                  static_cast<uint64_t>(info.st_size), info.st_mtim.tv_sec,
                                                  static_cast<uint32_t>(info.st_mtim.tv_nsec)});
  if (::setxattr((folder / name).c_str(), "user.kivo.source", record.data(), record.size(), 0) == 0) return;
  // Only a file system without such attributes leads to the hidden record; another error fails the
  // test. A failed ASSERT returns from this helper alone, not from the test that called it.
  ASSERT_EQ(errno, ENOTSUP) << name;
  fs::create_directories(folder / kOutputSourcesFolder);
  std::ofstream(folder / kOutputSourcesFolder / name, std::ios::binary) << record;
}

}  // namespace kivo_lib::files::testing
