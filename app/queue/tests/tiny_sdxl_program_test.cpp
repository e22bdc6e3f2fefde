// The render test program (kivo_tiny_sdxl), which the browser render passes
// run as KIVO, starts the picture workers as kivo does: through the starter,
// which is this program again, started with the starter's argument, and
// which stays to start every worker.
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/tests/child_process.h"
#include "app/tests/interface_session.h"
#include "app/tests/temp_folder.h"
#include "platform/build_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 180s;
const std::string kProgram = kivo_build::binary_dir() + "/app/queue/tests/kivo_tiny_sdxl";

std::string big_endian(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

std::string chunk(const std::string& type, const std::string& data) {
  const std::string typed = type + data;
  const auto crc = ::crc32(0L, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
  return big_endian(static_cast<uint32_t>(data.size())) + typed + big_endian(static_cast<uint32_t>(crc));
}

// A grey PNG of 3x2 pixels.
std::string small_png() {
  const std::string rows = std::string("\0\x10\x20\x30\0\x40\x50\x60", 8);
  std::string packed(64, '\0');
  uLongf length = packed.size();
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &length, reinterpret_cast<const Bytef*>(rows.data()),
                     static_cast<uLong>(rows.size())),
            Z_OK);
  packed.resize(length);
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         chunk("IHDR", big_endian(3) + big_endian(2) + std::string("\x08\x00\x00\x00\x00", 5)) + chunk("IDAT", packed) +
         chunk("IEND", "");
}

std::string comm_of(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::string command_line_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string line((std::istreambuf_iterator<char>(in)), {});
  for (char& c : line) {
    if (c == '\0') c = ' ';
  }
  return line;
}

// The program's children named as the starter names itself.
std::set<pid_t> starters_of(pid_t program) {
  std::set<pid_t> starters;
  for (const pid_t pid : kivo_test::children_of(program)) {
    if (comm_of(pid) == "kivo-starter" && command_line_of(pid).find("--picture-worker-starter") != std::string::npos) {
      starters.insert(pid);
    }
  }
  return starters;
}

TEST(TinySdxlProgram, StartsThePictureWorkersThroughTheStarterAsKivoDoes) {
  kivo_test::TempFolder home;
  const fs::path picture = home.path() / "small.png";
  std::ofstream(picture, std::ios::binary) << small_png();
  // The tiny checkpoint is made in the temporary folder, here the test's.
  kivo_test::ChildProcess program({kProgram}, {{"HOME", home.path().string()},
                                               {"SHELL", "/bin/sh"},
                                               {"PATH", "/usr/bin:/bin"},
                                               {"TMPDIR", home.path().string()}});
  ASSERT_TRUE(program.wait_for_stdout_line("KIVO interface: ", kDeadline)) << program.out() << program.err();
  std::string address;
  for (const std::string& line : program.out_lines()) {
    if (line.rfind("KIVO interface: ", 0) == 0) address = line;
  }
  kivo_test::Session session(address);
  ASSERT_TRUE(session.open());
  const std::string args = nlohmann::json{{"input", picture.string()}}.dump();
  // The first picture starts the starter; every later one's worker comes from it too.
  for (int read = 0; read < 2; ++read) {
    const auto answer = session.invoke("get_image_metadata", args);
    EXPECT_EQ(answer.first, 200) << answer.second;
    EXPECT_EQ(answer.second, R"({"height":2,"width":3})");
  }
  const std::set<pid_t> starters = starters_of(program.pid());
  ASSERT_EQ(starters.size(), 1u) << "the starter is the program's child and stays: " << program.err();
  const pid_t starter = *starters.begin();
  // Not dumpable, the starter shows its program to root only.
  std::error_code error;
  const auto exe = fs::read_symlink("/proc/" + std::to_string(starter) + "/exe", error);
  if (::geteuid() == 0) EXPECT_EQ(exe, fs::canonical(kProgram));
  // What the program has said meanwhile.
  program.wait_for_stdout_line("\n never printed", 200ms);
  EXPECT_EQ(program.err().find("starter has ended"), std::string::npos) << program.err();
}

}  // namespace
