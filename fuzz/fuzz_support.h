// Helpers shared by the fuzz targets: a check that stops the run with a
// message (libFuzzer keeps the input), the input as text, splitting an input
// in two, and a scratch file for readers that take a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kivo_fuzz {

// Prints "check failed: <what>" and aborts when `condition` is false.
void check(bool condition, std::string_view what);

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The bytes before and after the first NUL (everything and nothing when
// there is none): one input feeds a document and a text.
std::pair<std::string_view, std::string_view> split_at_nul(std::string_view input);

// A file in a scratch folder of this process (on /dev/shm when it is
// writable), removed with the folder at exit.
class ScratchFile {
 public:
  explicit ScratchFile(std::string_view name);
  const std::string& path() const { return path_; }
  void write(std::string_view bytes) const;
  std::string read() const;

 private:
  std::string path_;
};

}  // namespace kivo_fuzz
