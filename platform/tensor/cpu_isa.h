// The widest instruction set our own kernels may choose: what the CPU has,
// capped by the environment variable KIVO_CPU_ISA ("scalar", "avx2",
// "avx512", "amx"; any other value, or none, caps nothing). Most machines
// that run KIVO have AVX2 only; the cap runs their kernels on a wider CPU,
// and every dispatch point between kernel paths asks cpu_isa_allows() before
// the CPU. Header-only, so that the libtorch-free kernels share it.
//
// The cap is ours: libtorch and oneDNN read their own variables
// (ATEN_CPU_CAPABILITY=avx2, ONEDNN_MAX_CPU_ISA=AVX2). Row kernels built for
// several instruction sets take theirs through isa_clones.h, under the cap.
#pragma once

#include <cstdlib>
#include <optional>
#include <string_view>

namespace kivo::tensor {

// Each level includes the ones before it: AVX2 with FMA and F16C; AVX-512
// (BW, VL, VNNI, BF16 where the CPU has them); the tile-matrix unit (AMX).
enum class CpuIsa { Scalar, Avx2, Avx512, Amx };

inline std::string_view cpu_isa_name(CpuIsa isa) {
  switch (isa) {
    case CpuIsa::Scalar: return "scalar";
    case CpuIsa::Avx2: return "avx2";
    case CpuIsa::Avx512: return "avx512";
    case CpuIsa::Amx: return "amx";
  }
  return "amx";
}

// The level a name gives, upper or lower case alike.
inline std::optional<CpuIsa> cpu_isa_from_name(std::string_view name) {
  for (CpuIsa isa : {CpuIsa::Scalar, CpuIsa::Avx2, CpuIsa::Avx512, CpuIsa::Amx}) {
    const std::string_view known = cpu_isa_name(isa);
    if (name.size() != known.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
      same = c == known[i];
    }
    if (same) return isa;
  }
  return std::nullopt;
}

// The cap a value of KIVO_CPU_ISA sets (null: unset); Amx caps nothing.
inline CpuIsa cpu_isa_cap_from(const char* value) {
  if (value == nullptr) return CpuIsa::Amx;
  return cpu_isa_from_name(value).value_or(CpuIsa::Amx);
}

// This process's cap, read once.
inline CpuIsa cpu_isa_cap() {
  static const CpuIsa cap = cpu_isa_cap_from(std::getenv("KIVO_CPU_ISA"));
  return cap;
}

// Whether kernels of this level may run (the CPU must still have them).
inline bool cpu_isa_allows(CpuIsa isa) { return isa <= cpu_isa_cap(); }

}  // namespace kivo::tensor
