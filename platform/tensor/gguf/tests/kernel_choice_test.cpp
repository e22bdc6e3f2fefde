// Which product kernels this process takes, from the CPU, the instruction
// cap KIVO_CPU_ISA and KIVO_GGUF_KERNELS it was started with. CTest runs the
// GGUF numeric tests again with these set (the ".avx2" and ".scalar"
// copies); this case proves such a run really takes the kernels it names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/tensor/cpu_isa.h"
#include "platform/tensor/gguf/quant_matmul.h"

namespace kivo::tensor::gguf {
namespace {

// What the CPU has for each path, asked here without the code under test.
bool cpu_has(KernelPath path) {
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
  switch (path) {
    case KernelPath::Scalar: return true;
    case KernelPath::Avx2: return avx2;
    case KernelPath::Avx512:
      return avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
  }
  return false;
}

CpuIsa level_of(KernelPath path) {
  switch (path) {
    case KernelPath::Scalar: return CpuIsa::Scalar;
    case KernelPath::Avx2: return CpuIsa::Avx2;
    case KernelPath::Avx512: return CpuIsa::Avx512;
  }
  return CpuIsa::Amx;
}

TEST(GgufKernelChoiceTest, ProductsTakeThePathTheEnvironmentAndCpuAllow) {
  const char* cap_value = std::getenv("KIVO_CPU_ISA");
  if (cap_value != nullptr) {
    ASSERT_TRUE(cpu_isa_from_name(cap_value).has_value()) << "KIVO_CPU_ISA=" << cap_value << " names no level";
  }
  const CpuIsa cap = cpu_isa_cap_from(cap_value);
  const auto allowed = [&](KernelPath p) { return cpu_has(p) && level_of(p) <= cap; };

  KernelPath expected = KernelPath::Scalar;
  for (KernelPath p : {KernelPath::Avx2, KernelPath::Avx512}) {
    if (allowed(p)) expected = p;
  }
  if (const char* asked = std::getenv("KIVO_GGUF_KERNELS")) {
    const auto path = kernel_path_from_name(asked);
    ASSERT_TRUE(path.has_value()) << "KIVO_GGUF_KERNELS=" << asked << " names no path";
    if (allowed(*path)) expected = *path;
  }
  EXPECT_EQ(kernel_path_name(kernel_path()), kernel_path_name(expected));

  for (KernelPath p : {KernelPath::Scalar, KernelPath::Avx2, KernelPath::Avx512}) {
    EXPECT_EQ(kernel_path_supported(p), allowed(p)) << kernel_path_name(p);
  }
  if (cap < CpuIsa::Amx) {
    EXPECT_FALSE(matrix_tiles_enabled());
  }
}

TEST(GgufKernelChoiceTest, AnOverrideAboveTheCapIsRefused) {
  const CpuIsa cap = cpu_isa_cap_from(std::getenv("KIVO_CPU_ISA"));
  const KernelPath before = kernel_path();
  for (KernelPath p : {KernelPath::Scalar, KernelPath::Avx2, KernelPath::Avx512}) {
    const bool ok = set_kernel_path(p);
    EXPECT_EQ(ok, cpu_has(p) && level_of(p) <= cap) << kernel_path_name(p);
    if (ok) {
      EXPECT_EQ(kernel_path(), p);
    }
    ASSERT_TRUE(set_kernel_path(std::nullopt));
    EXPECT_EQ(kernel_path(), before);
  }
}

}  // namespace
}  // namespace kivo::tensor::gguf
