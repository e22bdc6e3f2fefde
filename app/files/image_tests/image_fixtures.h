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

}  // namespace kivo_lib::files::testing
