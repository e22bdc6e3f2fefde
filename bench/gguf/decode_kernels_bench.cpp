// The quantized product kernels alone, at the chat models' shapes, on one
// thread: a decode product (M = 1) in GB/s of weights read, and a prompt
// product (M = 512) in GFLOP/s, per kernel path and format. Weights are
// random blocks with sane scales (timing only); no libtorch.
//
//   bench_gguf_decode [--m 1,512] [--repeats 20] [--formats Q8_0,Q4_K,Q6_K]
// KIVO_GGUF_KERNELS=scalar|avx2|avx512 picks the kernel path.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/tensor/gguf/block_formats.h"
#include "platform/tensor/gguf/quant_matmul.h"

namespace {

using namespace kivo::tensor::gguf;
using Clock = std::chrono::steady_clock;

struct Shape {
  const char* name;
  int64_t k, n;
};

// Qwen3-4B's products (and the 0.6B's largest): ffn up/gate, down, q, k/v.
constexpr Shape kShapes[] = {
    {"4b.ffn_up", 2560, 9728}, {"4b.ffn_down", 9728, 2560}, {"4b.attn_q", 2560, 4096},
    {"4b.attn_kv", 2560, 1024}, {"0.6b.ffn_up", 1024, 3072},
};

// Random blocks whose f16 scales are small normal numbers.
std::vector<uint8_t> random_matrix(GgmlType type, int64_t rows, int64_t cols, std::mt19937& rng) {
  const auto f = block_format(type);
  const int64_t blocks = rows * cols / f.block_length;
  std::vector<uint8_t> out(static_cast<size_t>(blocks * f.block_bytes));
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  const uint16_t scale = 0x2000;  // about 0.0078
  for (int64_t b = 0; b < blocks; ++b) {
    uint8_t* blk = out.data() + b * f.block_bytes;
    switch (type) {
      case GgmlType::Q8_0: std::memcpy(blk, &scale, 2); break;
      case GgmlType::Q4_K:
      case GgmlType::Q5_K:
        std::memcpy(blk, &scale, 2);
        std::memcpy(blk + 2, &scale, 2);
        break;
      case GgmlType::Q6_K: std::memcpy(blk + 208, &scale, 2); break;
      default: break;
    }
  }
  return out;
}

std::vector<int64_t> parse_list(const char* text) {
  std::vector<int64_t> out;
  for (const char* p = text; *p;) {
    out.push_back(std::strtoll(p, const_cast<char**>(&p), 10));
    if (*p == ',') ++p;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> ms = {1, 512};
  int repeats = 20;
  std::vector<GgmlType> types = {GgmlType::Q8_0, GgmlType::Q4_K, GgmlType::Q6_K};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--m") == 0) ms = parse_list(argv[i + 1]);
    if (std::strcmp(argv[i], "--repeats") == 0) repeats = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--formats") == 0) {
      types.clear();
      for (const char* p = argv[i + 1]; *p;) {
        const char* end = std::strchr(p, ',');
        const std::string name(p, end ? end : p + std::strlen(p));
        bool known = false;
        for (GgmlType t : {GgmlType::Q8_0, GgmlType::Q4_K, GgmlType::Q5_K, GgmlType::Q6_K}) {
          if (block_format(t).name == name) {
            types.push_back(t);
            known = true;
          }
        }
        if (!known) {
          std::fprintf(stderr, "unknown format %s (Q8_0, Q4_K, Q5_K, Q6_K)\n", name.c_str());
          return 2;
        }
        p = end ? end + 1 : p + std::strlen(p);
      }
    }
  }
  std::printf("kernels %s, one thread\n", std::string(kernel_path_name(kernel_path())).c_str());
  std::mt19937 rng(7);
  for (GgmlType type : types) {
    for (const Shape& s : kShapes) {
      const auto w_bytes = random_matrix(type, s.n, s.k, rng);
      const WeightMatrix w{type, w_bytes.data(), s.n, s.k};
      for (int64_t m : ms) {
        std::vector<float> x(static_cast<size_t>(m * s.k)), y(static_cast<size_t>(m * s.n));
        std::normal_distribution<float> normal;
        for (auto& v : x) v = normal(rng);
        ActivationBlocks act;
        act.reset(type, x.data(), s.k, m, s.k);
        act.quantize_rows(0, m);
        const int reps = m == 1 ? repeats : std::max(1, repeats / 10);
        std::vector<double> times;
        for (int r = 0; r <= reps; ++r) {
          const auto start = Clock::now();
          quant_matmul(w, act, nullptr, y.data(), s.n, 0, m, 0, s.n);
          if (r > 0) times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        std::sort(times.begin(), times.end());
        const double t = times[times.size() / 2];
        std::printf("%-5s %-12s m=%-4lld %8.3f ms  %6.1f GB/s  %7.1f GFLOP/s\n",
                    std::string(block_format(type).name).c_str(), s.name, static_cast<long long>(m), t * 1e3,
                    static_cast<double>(w_bytes.size()) / t / 1e9, 2.0 * m * s.k * s.n / t / 1e9);
      }
    }
  }
  return 0;
}
