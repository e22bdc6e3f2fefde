// One decode step's weight products alone, at the Qwen3-4B/0.6B shapes, in
// Q8_0 or Q4_K, on the chat pool: every weight of every layer read once per
// step, as the real decoder does, but with no attention, norms or sampling.
// Next to a plain read of the same bytes, it shows what the kernels and the
// pool's chunking leave of the memory bandwidth.
//
//   bench_decode_stream [--shape 4b|0.6b] [--format Q8_0|Q4_K|Q6_K] [--threads 8] [--steps 20] [--chunk-kib 1024]
#include <sys/mman.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/models/llm/compute_pool.h"
#include "platform/tensor/gguf/block_formats.h"
#include "platform/tensor/gguf/quant_matmul.h"

namespace {

using namespace kivo::tensor::gguf;
using Clock = std::chrono::steady_clock;

struct Product {
  WeightMatrix w;
  const float* in;
  float* out;
  size_t bytes;
};

// Reads n bytes (whole 128-byte steps) and returns something of them, so
// the loads are not optimised away.
uint32_t sum_bytes(const uint8_t* p, size_t n) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  for (size_t i = 0; i + 128 <= n; i += 128) {
    a = _mm256_add_epi32(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    b = _mm256_add_epi32(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    c = _mm256_add_epi32(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    d = _mm256_add_epi32(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  const __m256i s = _mm256_add_epi32(_mm256_add_epi32(a, b), _mm256_add_epi32(c, d));
  return static_cast<uint32_t>(_mm256_extract_epi32(s, 0) + _mm256_extract_epi32(s, 7));
}

}  // namespace

int main(int argc, char** argv) {
  std::string shape = "4b", format = "Q8_0";
  size_t threads = 8, steps = 20, chunk_kib = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--shape") shape = argv[i + 1];
    if (flag == "--format") format = argv[i + 1];
    if (flag == "--threads") threads = std::strtoul(argv[i + 1], nullptr, 10);
    if (flag == "--steps") steps = std::strtoul(argv[i + 1], nullptr, 10);
    if (flag == "--chunk-kib") chunk_kib = std::strtoul(argv[i + 1], nullptr, 10);
  }
  const bool big = shape == "4b";
  const int64_t hidden = big ? 2560 : 1024, layers = big ? 36 : 28, q_dim = big ? 4096 : 2048, kv = 1024,
                ffn = big ? 9728 : 3072, vocab = 151936;
  const GgmlType type = format == "Q4_K" ? GgmlType::Q4_K : format == "Q6_K" ? GgmlType::Q6_K : GgmlType::Q8_0;
  const auto f = block_format(type);
  auto matrix_bytes = [&](int64_t rows, int64_t cols) { return static_cast<size_t>(rows * cols / f.block_length * f.block_bytes); };

  struct Shape { int64_t rows, cols; };
  std::vector<Shape> shapes;
  for (int64_t l = 0; l < layers; ++l) {
    shapes.insert(shapes.end(), {{q_dim, hidden}, {kv, hidden}, {kv, hidden}, {hidden, q_dim}, {ffn, hidden}, {ffn, hidden}, {hidden, ffn}});
  }
  shapes.push_back({vocab, hidden});
  size_t total = 0;
  for (auto s : shapes) total += matrix_bytes(s.rows, s.cols);
  auto* base = static_cast<uint8_t*>(::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ::madvise(base, total, MADV_HUGEPAGE);
  std::mt19937 rng(1);
  // Random bytes with small positive f16 scales at each block start.
  for (size_t i = 0; i < total; i += 4) { uint32_t r = rng(); std::memcpy(base + i, &r, std::min<size_t>(4, total - i)); }
  const size_t nblocks = total / f.block_bytes;
  for (size_t b = 0; b < nblocks; ++b) {
    const uint16_t scale = 0x2000;
    // Q8_0 and Q4_K start with their scale, Q6_K ends with it.
    std::memcpy(base + b * f.block_bytes + (type == GgmlType::Q6_K ? f.block_bytes - 2 : 0), &scale, 2);
  }

  std::vector<float> x(std::max(ffn, q_dim)), y(vocab);
  for (auto& v : x) v = std::uniform_real_distribution<float>(-1, 1)(rng);
  kivo::llm::ComputePool pool(threads);
  ActivationBlocks act;

  std::atomic<uint64_t> read_sink{0};
  auto read_range = [&](const uint8_t* p, size_t n) {
    read_sink += sum_bytes(p, n);
  };
  bool read_only = false;
  auto run_step = [&] {
    size_t at = 0;
    for (auto s : shapes) {
      WeightMatrix w{type, base + at, s.rows, s.cols};
      const size_t bytes = matrix_bytes(s.rows, s.cols);
      at += bytes;
      act.reset(type, x.data(), s.cols, 1, s.cols);
      act.quantize_rows(0, 1);
      const uint64_t row_bytes = bytes / s.rows;
      uint64_t wanted = (s.rows + 4 * pool.size() - 1) / (4 * pool.size());
      wanted = std::min<uint64_t>(wanted, std::max<uint64_t>(1, (chunk_kib << 10) / row_bytes));
      const uint64_t chunk = std::max<uint64_t>(16, (wanted + 15) / 16 * 16);
      pool.for_items((s.rows + chunk - 1) / chunk, [&](size_t item) {
        const int64_t b = item * chunk, e = std::min<int64_t>(s.rows, b + chunk);
        if (read_only) {
          read_range(static_cast<const uint8_t*>(w.data) + b * row_bytes, (e - b) * row_bytes);
        } else {
          quant_matmul(w, act, nullptr, y.data(), s.rows, 0, 1, b, e);
        }
      });
    }
  };
  // GB/s of each of `steps` steps, sorted.
  auto time_steps = [&] {
    std::vector<double> rates;
    for (size_t s = 0; s < steps; ++s) {
      const auto start = Clock::now();
      run_step();
      rates.push_back(total / std::chrono::duration<double>(Clock::now() - start).count() / 1e9);
    }
    std::sort(rates.begin(), rates.end());
    return rates;
  };
  run_step();
  const std::vector<double> rates = time_steps();
  std::printf("%s %s threads %zu: %.2f GB per step, products %.1f GB/s median (%.1f–%.1f) = %.1f steps/s\n", shape.c_str(),
              format.c_str(), threads, total / 1e9, rates[rates.size() / 2], rates.front(), rates.back(),
              rates[rates.size() / 2] * 1e9 / total);

  read_only = true;
  const std::vector<double> structured = time_steps();
  std::printf("the same jobs and chunks, only reading: %.1f GB/s median (%.1f–%.1f)\n", structured[structured.size() / 2],
              structured.front(), structured.back());
  // The same bytes read plainly in 1 MiB parts, for comparison.
  std::vector<double> reads;
  for (size_t s = 0; s < 5; ++s) {
    std::atomic<uint64_t> sink{0};
    const size_t part = size_t{1} << 20;
    const auto start = Clock::now();
    pool.for_items((total + part - 1) / part, [&](size_t item) {
      const uint8_t* p = base + item * part;
      const size_t n = std::min(part, total - item * part);
      sink += sum_bytes(p, n);
    });
    reads.push_back(total / std::chrono::duration<double>(Clock::now() - start).count() / 1e9);
  }
  std::sort(reads.begin(), reads.end());
  std::printf("plain read of the same bytes: %.1f GB/s median (%.1f–%.1f)\n", reads[reads.size() / 2], reads.front(), reads.back());
  return 0;
}
