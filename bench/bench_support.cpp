#include "bench/bench_support.h"

#include <ATen/record_function.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "platform/tensor/allocator.h"
#include "platform/tensor/tensor.h"
#include "platform/tensor/var_builder.h"
#include "platform/tensor/weight_source.h"

namespace kivo::bench {

void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

std::optional<std::string> take_option(int* argc, char** argv, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      std::string value = argv[i] + prefix.size();
      for (int j = i; j + 1 < *argc; ++j) argv[j] = argv[j + 1];
      --*argc;
      return value;
    }
  }
  return std::nullopt;
}


long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, length, key) == 0) return std::stol(line.substr(length));
  }
  return -1;
}

kivo::tensor::VarBuilder random_weights(const std::function<kivo::Status(const kivo::tensor::VarBuilder&)>& load,
                                        kivo::tensor::DType dtype, double scale,
                                        const std::function<std::string(std::string_view)>& rename,
                                        const WeightShapes& extra) {
  auto shapes = discover_shapes(load);
  shapes.insert(extra.begin(), extra.end());
  std::map<std::string, kivo::tensor::Tensor> tensors;
  auto g = kivo::tensor::make_generator(1);
  for (const auto& [name, shape] : shapes) {
    kivo::tensor::Tensor t = kivo::tensor::randn(shape, kivo::tensor::DType::F32, g);
    t = shape.size() >= 2 ? t * (scale / std::sqrt(static_cast<double>(t.numel() / t.size(0)))) : t * 0.05 + 1.0;
    tensors[rename ? rename(name) : name] = t.to(kivo::tensor::to_scalar_type(dtype));
  }
  return kivo::tensor::VarBuilder(kivo::tensor::WeightSource::from_tensors(std::move(tensors)), dtype);
}

namespace {

struct ProfileEntry {
  double seconds = 0;
  long calls = 0;
};
struct ProfileStarted : at::ObserverContext {
  std::chrono::steady_clock::time_point start;
  bool top = false;
};
std::map<std::string, ProfileEntry>& profile_totals() {
  static std::map<std::string, ProfileEntry> map;
  return map;
}
int& profile_depth() {
  thread_local int value = 0;
  return value;
}
std::unique_ptr<at::ObserverContext> profile_enter(const at::RecordFunction&) {
  auto started = std::make_unique<ProfileStarted>();
  started->top = profile_depth()++ == 0;
  started->start = std::chrono::steady_clock::now();
  return started;
}
void profile_leave(const at::RecordFunction& fn, at::ObserverContext* context) {
  --profile_depth();
  auto* started = static_cast<ProfileStarted*>(context);
  if (!started->top) return;
  auto& entry = profile_totals()[fn.name()];
  entry.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started->start).count();
  ++entry.calls;
}

}  // namespace

OperationProfile::OperationProfile()
    : handle_(at::addGlobalCallback(
          at::RecordFunctionCallback(&profile_enter, &profile_leave).scopes({at::RecordScope::FUNCTION}))) {}

OperationProfile::~OperationProfile() {
  at::removeCallback(handle_);
  std::vector<std::pair<double, std::string>> rows;
  double total = 0;
  for (const auto& [name, entry] : profile_totals()) {
    rows.emplace_back(entry.seconds, name + " (" + std::to_string(entry.calls) + " calls)");
    total += entry.seconds;
  }
  std::sort(rows.rbegin(), rows.rend());
  std::printf("top-level operations, %.2f s in all:\n", total);
  for (size_t i = 0; i < rows.size() && i < 20; ++i) std::printf("  %8.3f s  %s\n", rows[i].first, rows[i].second.c_str());
  std::fflush(stdout);
  profile_totals().clear();
}

void setup_threads(int* argc, char** argv) {
  int threads = 0;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], "--threads=", 10) == 0) {
      threads = std::atoi(argv[i] + 10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  const int used = tensor::configure_threads(threads);
  std::printf("nproc %d, intra-op threads %d, %s\n", tensor::available_cores(), used,
              tensor::allocator_description().c_str());
  std::fflush(stdout);
}

void PeakMemory::begin() {
  tensor::release_cached_memory();
  // "5" resets the peak RSS (VmHWM) to the current RSS (Linux 4.0+).
  std::ofstream("/proc/self/clear_refs") << "5";
  baseline_kib_ = status_kib("VmRSS:");
}

double PeakMemory::peak_growth_mib() const { return (status_kib("VmHWM:") - baseline_kib_) / 1024.0; }

WeightShapes discover_shapes(const std::function<kivo::Status(const kivo::tensor::VarBuilder&)>& load) {
  std::map<std::string, at::Tensor> placeholders;
  WeightShapes shapes;
  const std::regex missing("^cannot find tensor (\\S+)");
  const std::regex mismatch("^shape mismatch for (\\S+), expected \\[([0-9, ]*)\\]");
  while (true) {
    const kivo::tensor::VarBuilder vb(kivo::tensor::WeightSource::from_tensors(placeholders),
                                      kivo::tensor::DType::F32);
    const auto status = load(vb);
    if (status.ok()) return shapes;
    std::smatch match;
    const std::string error = status.error();
    if (std::regex_search(error, match, missing)) {
      placeholders[match[1]] = at::zeros({0});
    } else if (std::regex_search(error, match, mismatch)) {
      std::vector<int64_t> shape;
      const std::string dims = match[2];
      for (size_t pos = 0; pos < dims.size();) {
        size_t used = 0;
        shape.push_back(std::stoll(dims.substr(pos), &used));
        pos += used;
        while (pos < dims.size() && (dims[pos] == ',' || dims[pos] == ' ')) ++pos;
      }
      placeholders[match[1]] = at::zeros({1}).expand(shape);
      shapes[match[1]] = shape;
    } else {
      std::fprintf(stderr, "cannot discover the weight layout: %s\n", error.c_str());
      std::exit(1);
    }
  }
}

}  // namespace kivo::bench
