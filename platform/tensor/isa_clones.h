// Row kernels built for three instruction sets and picked once per function
// from what the CPU has and the KIVO_CPU_ISA cap (cpu_isa.h). GCC's
// target_clones would pick from the CPU alone, out of the cap's reach, and
// the AVX2 clones would then run only on machines that have no AVX-512.
//
//   KIVO_ISA_CLONES("avx512f", "avx2", void, scale_rows, (float* rows, int64_t n), (rows, n)) {
//     for (int64_t i = 0; i < n; ++i) rows[i] *= 2.0f;
//   }
//
// defines scale_rows(rows, n). The body that follows is always inlined into
// a copy built for each target (wide, middle, the baseline), so the loops
// are vectorised for each; the targets are GCC target strings: "avx512f",
// "avx2", "arch=x86-64-v4", "arch=x86-64-v3".
#pragma once

#include <string_view>

#include "platform/tensor/cpu_isa.h"

namespace kivo::tensor {

// Whether the CPU runs code built for a target string of KIVO_ISA_CLONES.
inline bool cpu_runs_target(std::string_view target) {
  __builtin_cpu_init();
  if (target == "avx512f") return __builtin_cpu_supports("avx512f");
  if (target == "avx2") return __builtin_cpu_supports("avx2");
  if (target == "arch=x86-64-v4") return __builtin_cpu_supports("x86-64-v4");
  if (target == "arch=x86-64-v3") return __builtin_cpu_supports("x86-64-v3");
  return false;
}

// The level the clones of (wide, middle) run at on this CPU under a cap
// (by default this process's).
inline CpuIsa isa_clone_level(std::string_view wide, std::string_view middle, CpuIsa cap = cpu_isa_cap()) {
  if (CpuIsa::Avx512 <= cap && cpu_runs_target(wide)) return CpuIsa::Avx512;
  if (CpuIsa::Avx2 <= cap && cpu_runs_target(middle)) return CpuIsa::Avx2;
  return CpuIsa::Scalar;
}

template <class Fn>
Fn isa_clone(std::string_view wide, std::string_view middle, Fn wide_fn, Fn middle_fn, Fn plain_fn) {
  switch (isa_clone_level(wide, middle)) {
    case CpuIsa::Avx512: return wide_fn;
    case CpuIsa::Avx2: return middle_fn;
    default: return plain_fn;
  }
}

}  // namespace kivo::tensor

#define KIVO_ISA_CLONES(wide, middle, ret, name, params, args)                                                 \
  [[gnu::always_inline]] inline ret name##_body params;                                                        \
  __attribute__((target(wide))) ret name##_wide params { return name##_body args; }                            \
  __attribute__((target(middle))) ret name##_middle params { return name##_body args; }                        \
  ret name##_plain params { return name##_body args; }                                                         \
  ret name params {                                                                                            \
    static const auto chosen =                                                                                 \
        ::kivo::tensor::isa_clone<ret(*) params>(wide, middle, name##_wide, name##_middle, name##_plain);     \
    return chosen args;                                                                                        \
  }                                                                                                            \
  [[gnu::always_inline]] inline ret name##_body params
