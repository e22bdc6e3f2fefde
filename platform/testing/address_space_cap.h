// For tests of readers facing hostile sizes: the work runs in a forked child
// (a gtest death test) whose address space may grow by a fixed amount only,
// so a reader that takes memory for what a header merely declares fails
// there instead of passing on a machine with memory to spare.
#pragma once

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace kivo::testing {

// The process's address space now, from /proc.
inline uint64_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  }
  return 0;
}

// Caps the address space at today's plus `extra_bytes`, runs `work` and
// exits 0 when it answers true (1 when false, 2 when the cap cannot be set).
[[noreturn]] inline void run_with_address_space_cap(uint64_t extra_bytes, const std::function<bool()>& work) {
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(address_space_bytes() + extra_bytes);
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::exit(2);
  std::exit(work() ? 0 : 1);
}

// Expects `work` to answer true within the cap, in a child process.
inline void expect_within_address_space_cap(uint64_t extra_bytes, const std::function<bool()>& work) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_with_address_space_cap(extra_bytes, work), ::testing::ExitedWithCode(0), "");
}

}  // namespace kivo::testing
