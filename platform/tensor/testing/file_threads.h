// Intra-op thread count for the cases of one test file. A test program holds
// the test files of a whole folder, and a plain global environment would set
// the count for every case of the program; this one sets it only when a case
// of its own file is selected to run (gtest applies the filter before it sets
// up environments, and CTest runs one case per process).
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "platform/tensor/tensor.h"

namespace kivo::fixtures {

class FileThreads : public ::testing::Environment {
 public:
  // `file` is the test file's __FILE__, as its TEST macros record it.
  FileThreads(const char* file, int threads) : file_(file), threads_(threads) {}

  void SetUp() override {
    if (runs_a_case_of_file()) kivo::tensor::configure_threads(threads_);
  }

 private:
  bool runs_a_case_of_file() const {
    const auto* unit = ::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
      const auto* suite = unit->GetTestSuite(i);
      if (!suite->should_run()) continue;
      for (int j = 0; j < suite->total_test_count(); ++j) {
        const auto* info = suite->GetTestInfo(j);
        if (info->should_run() && std::string_view(info->file()) == file_) return true;
      }
    }
    return false;
  }

  std::string_view file_;
  int threads_;
};

}  // namespace kivo::fixtures
