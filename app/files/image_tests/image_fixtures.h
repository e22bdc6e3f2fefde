// Fixtures of the image command tests: folders filled by the tools/ scripts
// once per build (shared by the test processes, guarded by a lock), PNG
// reading for comparisons, and calls through the interface's command table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/commands/command_table.h"

namespace kivo_lib::files::testing {

// The folder the script writes into (made when missing or older than the
// script); the test fails when the script fails.
std::filesystem::path script_fixtures(const std::string& script, const std::string& extra_args = "");

struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bands = 0;
  std::vector<uint8_t> data;
  bool has_alpha = false;
};
// Decoded as stored (bands as in the file); empty on failure.
Pixels read_png(const std::string& path);

struct Answer {
  bool declined = false;
  bool ok = false;
  std::string text;  // JSON text on success, the error text otherwise
};
Answer call(const std::string& name, const nlohmann::json& args, const commands::AppState& state);

// The JSON string of a path answer, unquoted; "" when the answer is not one.
std::string answered_path(const Answer& answer);

void copy_file(const std::filesystem::path& from, const std::filesystem::path& to);
std::vector<std::string> folder_names(const std::filesystem::path& folder);

// Little-endian bytes of `value`.
std::string le(uint32_t value, int bytes);

// Pictures of `width` x `height` RGB pixels given top row first, in two
// formats only ImageMagick's loader reads, from memory, not a descriptor: an
// uncompressed TGA stored top-down and a 24-bit BMP stored bottom-up.
std::string tga_of(uint32_t width, uint32_t height, const std::string& rgb);
std::string bmp_of(uint32_t width, uint32_t height, const std::string& rgb);

// The file systems pictures are kept on, as the tests mount them: the test's
// own temporary folder (ext4 here), tmpfs, and ramfs, which keeps no user
// attributes (as NFSv3 and some FUSE mounts).
enum class FileSystem { TestFolder, Tmpfs, Ramfs };
const char* name_of(FileSystem file_system);

// `file_system` mounted on `folder` (made when missing) for the object's
// life, unmounted when it ends, also while something there is still open.
class MountedFolder {
 public:
  MountedFolder(FileSystem file_system, const std::filesystem::path& folder);
  ~MountedFolder();
  MountedFolder(const MountedFolder&) = delete;
  MountedFolder& operator=(const MountedFolder&) = delete;

  // Empty when mounted (or nothing to mount), else why not.
  const std::string& refusal() const { return refusal_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string refusal_;
};

// Whether a new file in `folder` takes a user attribute.
bool keeps_user_attributes(const std::filesystem::path& folder);

// The image tool output `name` in `folder` holding `content`, recorded as
// made from `source`, as an earlier run left it: its record (describing this
// very file) in the output's attribute, or where attributes are refused, in
// the folder's hidden record.
void plant_recorded_output(const std::filesystem::path& folder, const std::string& name, const std::string& source,
                           const std::string& content);

}  // namespace kivo_lib::files::testing
