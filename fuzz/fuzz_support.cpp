#include "fuzz/fuzz_support.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kivo_fuzz {

void check(bool condition, std::string_view what) {
  if (condition) return;
  std::fprintf(stderr, "check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

std::pair<std::string_view, std::string_view> split_at_nul(std::string_view input) {
  const size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return {input, {}};
  return {input.substr(0, nul), input.substr(nul + 1)};
}

namespace {

// "kivo-fuzz-<pid>": a run that crashed leaves its folder behind (no exit
// handlers run then), and the next run removes the folders of dead runs.
void remove_stale_dirs(const std::filesystem::path& base) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(base, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("kivo-fuzz-", 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + 10, nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ignored);
  }
}

std::string scratch_dir() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    const fs::path base = access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path();
    remove_stale_dirs(base);
    const std::string made = (base / ("kivo-fuzz-" + std::to_string(getpid()))).string();
    std::error_code error;
    fs::create_directories(made, error);
    check(!error, "making the scratch folder");
    static std::string to_remove = made;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(to_remove, ignored);
    });
    return made;
  }();
  return dir;
}

}  // namespace

ScratchFile::ScratchFile(std::string_view name) : path_(scratch_dir() + "/" + std::string(name)) {}

void ScratchFile::write(std::string_view bytes) const {
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(out), "writing the scratch file");
}

std::string ScratchFile::read() const {
  std::ifstream in(path_, std::ios::binary);
  check(static_cast<bool>(in), "reading the scratch file");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kivo_fuzz
