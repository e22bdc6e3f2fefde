// Preloaded into kivo by the relaunch tests: holds the image a relaunch
// starts before its main runs, so a test can launch kivo again in the gap
// between the exec and the relaunched copy's start. The image held is the
// one whose process id the test wrote to $KIVO_TEST_HOLD_FOLDER/pid once the
// first image ran (a relaunch keeps the process id; the programs kivo starts
// have their own). It makes "held" there and goes on once "release" appears.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

__attribute__((constructor)) void hold_after_exec() {
  const char* folder = std::getenv("KIVO_TEST_HOLD_FOLDER");
  if (folder == nullptr) return;
  const std::string pid_file = std::string(folder) + "/pid";
  long pid = 0;
  if (FILE* in = std::fopen(pid_file.c_str(), "r")) {
    if (std::fscanf(in, "%ld", &pid) != 1) pid = 0;
    std::fclose(in);
  }
  if (pid != static_cast<long>(::getpid())) return;
  ::unlink(pid_file.c_str());  // once
  if (FILE* held = std::fopen((std::string(folder) + "/held").c_str(), "w")) std::fclose(held);
  const std::string release = std::string(folder) + "/release";
  // Bounded: a test that failed before releasing leaves no kivo held for ever.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (::access(release.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace
