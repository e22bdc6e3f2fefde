// The instruction-set cap: how a value of KIVO_CPU_ISA reads, and that the
// attention dispatch of this process follows the cap it was started with.
// CTest runs the engines' numeric tests again with the cap set (the
// ".avx2" copies); this case proves such a run really takes the kernels it
// names instead of quietly keeping the widest ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "platform/tensor/cpu_isa.h"
#include "platform/tensor/fused_attention.h"
#include "platform/tensor/isa_clones.h"

namespace kivo::tensor {
namespace {

TEST(CpuIsaCapTest, ValuesReadAsTheirLevelAndAnythingElseCapsNothing) {
  struct Case {
    const char* value;
    CpuIsa cap;
  };
  const Case cases[] = {
      {nullptr, CpuIsa::Amx},     {"scalar", CpuIsa::Scalar}, {"avx2", CpuIsa::Avx2},  {"AVX2", CpuIsa::Avx2},
      {"Avx512", CpuIsa::Avx512}, {"amx", CpuIsa::Amx},       {"", CpuIsa::Amx},       {"avx", CpuIsa::Amx},
      {"avx2 ", CpuIsa::Amx},     {"avx5120", CpuIsa::Amx},   {"sse4", CpuIsa::Amx},   {"0", CpuIsa::Amx},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cpu_isa_cap_from(c.value), c.cap) << (c.value ? c.value : "(unset)");
  }
}

TEST(CpuIsaCapTest, NamesReadBackAsTheirLevelAndLevelsAreOrdered) {
  for (CpuIsa isa : {CpuIsa::Scalar, CpuIsa::Avx2, CpuIsa::Avx512, CpuIsa::Amx}) {
    EXPECT_EQ(cpu_isa_from_name(cpu_isa_name(isa)), isa);
  }
  EXPECT_LT(CpuIsa::Scalar, CpuIsa::Avx2);
  EXPECT_LT(CpuIsa::Avx2, CpuIsa::Avx512);
  EXPECT_LT(CpuIsa::Avx512, CpuIsa::Amx);
}

// The cap this process was started with; a value a test run sets must be
// one the cap knows, or the forced run would silently test the default path.
CpuIsa started_cap() {
  const char* value = std::getenv("KIVO_CPU_ISA");
  if (value != nullptr) {
    EXPECT_TRUE(cpu_isa_from_name(value).has_value()) << "KIVO_CPU_ISA=" << value << " names no level";
  }
  return cpu_isa_cap_from(value);
}

TEST(CpuIsaCapTest, AttentionTakesTheKernelTheCapAllows) {
  const CpuIsa cap = started_cap();
  EXPECT_EQ(cpu_isa_cap(), cap);
  const bool cpu_has_bf16 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                            __builtin_cpu_supports("avx512bf16");
  const std::string name(attention_kernel_name());
  if (cap < CpuIsa::Avx512 || !cpu_has_bf16) {
    EXPECT_EQ(name, "products");
    EXPECT_FALSE(fused_attention_supported());
  } else {
    EXPECT_TRUE(name == "fused-avx512" || name == "fused-amx") << name;
    EXPECT_TRUE(fused_attention_supported());
  }
  if (cap < CpuIsa::Amx) {
    EXPECT_FALSE(fused_attention_tiles());
    EXPECT_NE(name, "fused-amx");
  }
}

// The row kernels' clones (norms, softmax, the transformers' row kernels):
// the widest the CPU runs and the cap allows, and in this process the one
// its cap gives.
TEST(CpuIsaCapTest, RowKernelClonesTakeTheWidestTheCapAllows) {
  for (const auto& [wide, middle] : {std::pair{"avx512f", "avx2"}, std::pair{"arch=x86-64-v4", "arch=x86-64-v3"}}) {
    SCOPED_TRACE(wide);
    const bool has_wide = cpu_runs_target(wide), has_middle = cpu_runs_target(middle);
    const CpuIsa widest = has_wide ? CpuIsa::Avx512 : has_middle ? CpuIsa::Avx2 : CpuIsa::Scalar;
    EXPECT_EQ(isa_clone_level(wide, middle, CpuIsa::Scalar), CpuIsa::Scalar);
    EXPECT_EQ(isa_clone_level(wide, middle, CpuIsa::Avx2), has_middle ? CpuIsa::Avx2 : CpuIsa::Scalar);
    EXPECT_EQ(isa_clone_level(wide, middle, CpuIsa::Avx512), widest);
    EXPECT_EQ(isa_clone_level(wide, middle, CpuIsa::Amx), widest);
    EXPECT_EQ(isa_clone_level(wide, middle), isa_clone_level(wide, middle, started_cap()));
  }
  EXPECT_FALSE(cpu_runs_target("sse2"));  // a target the clones do not build: the baseline
}

}  // namespace
}  // namespace kivo::tensor
