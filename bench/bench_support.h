// Shared set-up of the tensor benchmarks: thread count from the command line
// (--threads=N, default: every available core), a header line naming
// cores, threads and allocator, and peak-RSS measurement per case.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/tensor/dtype.h"

namespace kivo::tensor {
class VarBuilder;
}

namespace kivo::bench {

// The name and shape of every tensor a network's loader asks for, found by
// loading it repeatedly from placeholder tensors and reading the loader's
// "cannot find tensor" / "shape mismatch" errors; no weights are allocated.
// Exits with a message when the loader fails any other way.
using WeightShapes = std::map<std::string, std::vector<int64_t>>;
WeightShapes discover_shapes(const std::function<kivo::Status(const kivo::tensor::VarBuilder&)>& load);

// Random weights (seed 1) for every tensor `load` asks for and every one of
// `extra` (tensors a loader reads only when present), in `dtype`, stored
// under rename(name): matrices and kernels N(0, scale² / fan-in), vectors
// 1 + N(0, 0.05²).
kivo::tensor::VarBuilder random_weights(const std::function<kivo::Status(const kivo::tensor::VarBuilder&)>& load,
                                        kivo::tensor::DType dtype, double scale = 1.0,
                                        const std::function<std::string(std::string_view)>& rename = {},
                                        const WeightShapes& extra = {});

// A figure of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 when absent.
long status_kib(const char* key);


// Prints the message to standard error and exits with status 1.
[[noreturn]] void die(const std::string& message);

// The value of --name=value, removed from argv; nullopt when absent.
std::optional<std::string> take_option(int* argc, char** argv, const std::string& name);

// Removes --threads=N from argv, configures libtorch and OpenBLAS with it and
// prints "nproc 8, intra-op threads 8, jemalloc 5.3.0, decay off".
void setup_threads(int* argc, char** argv);

// Peak resident memory of one case: begin() returns cached allocator pages
// to the kernel and resets the kernel's high-water mark; peak_growth_mib()
// is the high-water mark since then minus the resident size at begin().
// Inclusive time of each top-level tensor operation (the operations they
// call are counted in theirs) while it lives, printed as the 20 largest
// when it ends: the --profile of the SDXL benchmarks.
class OperationProfile {
 public:
  OperationProfile();
  ~OperationProfile();
  OperationProfile(const OperationProfile&) = delete;
  OperationProfile& operator=(const OperationProfile&) = delete;

 private:
  uint64_t handle_;
};

class PeakMemory {
 public:
  void begin();
  double peak_growth_mib() const;

 private:
  long baseline_kib_ = 0;
};

}  // namespace kivo::bench
