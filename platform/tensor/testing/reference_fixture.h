// platform/tensor/testing: test fixtures: python3-torch reference files, weights
// opened from them, and tiny checkpoints written as an offline hub cache.

// Reference fixtures for tests: runs a script of tools/reference with Debian's
// python3-torch and hands back the safetensors file it wrote into the build
// tree. The file is made when a test first needs it and again whenever the
// script (or tools/reference/common.py) is newer; a lock file keeps test
// processes that ctest runs in parallel from generating it twice.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace kivo::fixtures {

// `script` is relative to the source tree, e.g. "tools/reference/x.py"; the
// fixture is <build>/reference/<script stem>.safetensors. Python is
// /usr/bin/python3 unless KIVO_REFERENCE_PYTHON names another interpreter.
// The error carries the script's own output.
Result<std::filesystem::path> reference_file(const std::string& script);

}  // namespace kivo::fixtures
