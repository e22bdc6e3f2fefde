// What this folder's oneDNN products share: the one CPU engine, and the
// descriptor of bfloat16 rows that sit at any row stride with unit column
// stride. Only targets built against oneDNN's headers include it.
#pragma once

#include <oneapi/dnnl/dnnl.hpp>

#include <cstdint>

namespace kivo::tensor::onednn {

inline const dnnl::engine& cpu_engine() {
  static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

inline dnnl::memory::desc bf16_rows(int64_t rows, int64_t width, int64_t row_stride) {
  return dnnl::memory::desc({rows, width}, dnnl::memory::data_type::bf16, dnnl::memory::dims{row_stride, 1});
}

}  // namespace kivo::tensor::onednn
