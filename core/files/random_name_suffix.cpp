#include "core/files/random_name_suffix.h"

#include <cstdint>
#include <random>

namespace kivo_core::files {

std::string random_name_suffix(size_t digits) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static const char hex[] = "0123456789abcdef";
  uint64_t value = generator();
  std::string out;
  for (size_t i = 0; i < digits && i < 16; ++i, value >>= 4) out.push_back(hex[value & 15]);
  return out;
}

}  // namespace kivo_core::files
