#include "platform/tensor/dense_product.h"

#include <ATen/Parallel.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "platform/tensor/onednn_rows.h"

namespace kivo::tensor {

namespace {

using dnnl::memory;
using DataType = memory::data_type;

struct Product {
  dnnl::matmul primitive;
  memory::desc scratch;
};

// Products by (rows, in, out, bias, threads): a text encoder calls the same
// few shapes over and over; a product keeps the thread count it was built
// for. The table is emptied when it grows past a bound
// (shapes follow prompt lengths, which a long session varies).
Product product_for(int64_t rows, int64_t in, int64_t out, bool with_bias) {
  static std::mutex mutex;
  static std::map<std::tuple<int64_t, int64_t, int64_t, bool, int>, Product> products;
  const auto key = std::make_tuple(rows, in, out, with_bias, at::get_num_threads());
  std::lock_guard lock(mutex);
  if (auto found = products.find(key); found != products.end()) return found->second;
  // The weight is read in place as the [in, out] matrix Wᵀ (strides 1, in).
  const memory::desc source_desc({rows, in}, DataType::f32, memory::dims{in, 1});
  const memory::desc weights_desc({in, out}, DataType::f32, memory::dims{1, in});
  const memory::desc bias_desc = with_bias ? memory::desc({1, out}, DataType::f32, memory::dims{out, 1})
                                           : memory::desc();
  const memory::desc result_desc({rows, out}, DataType::f32, memory::dims{out, 1});
  // Scratch memory of each call's own: oneDNN's shared one is not safe when
  // two threads multiply at once.
  dnnl::primitive_attr attributes;
  attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  const dnnl::matmul::primitive_desc description(dnnl::matmul::desc(source_desc, weights_desc, bias_desc, result_desc),
                                                 attributes, onednn::cpu_engine());
  if (products.size() >= 256) products.clear();
  Product product{dnnl::matmul(description), description.scratchpad_desc()};
  products.emplace(key, product);
  return product;
}

}  // namespace

Tensor dense_linear(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& given_bias) {
  const std::optional<Tensor> bias = given_bias && given_bias->defined() ? given_bias : std::nullopt;
  const bool dense = x.scalar_type() == at::kFloat && weight.scalar_type() == at::kFloat && weight.dim() == 2 &&
                     x.dim() >= 1 && x.size(-1) == weight.size(1) &&
                     (!bias || (bias->scalar_type() == at::kFloat && bias->dim() == 1 &&
                                bias->size(0) == weight.size(0))) &&
                     x.device().is_cpu() && weight.device().is_cpu() && !at::in_parallel_region() &&
                     // Below AVX-512 (no bfloat16 products either) oneDNN splits the sums of
                     // few rows over the threads, and the results would change with the
                     // thread count; libtorch's products split rows and columns only.
                     onednn::bf16_products();
  if (!dense) return bias ? at::linear(x, weight, *bias) : at::linear(x, weight);

  const int64_t in = weight.size(1), out = weight.size(0);
  const int64_t rows = in == 0 ? 0 : x.numel() / in;
  auto shape = x.sizes().vec();
  shape.back() = out;
  if (rows == 0 || in == 0) {
    Tensor empty = at::zeros({rows, out}, x.options());
    if (bias && rows > 0) empty.add_(*bias);
    return empty.view(shape);
  }
  const Tensor source = x.reshape({rows, in}).contiguous();
  const Tensor w = weight.contiguous();
  const Tensor b = bias ? bias->contiguous().view({1, out}) : Tensor();
  Tensor result = at::empty({rows, out}, x.options());

  const Product product = product_for(rows, in, out, b.defined());
  const memory::desc source_desc({rows, in}, DataType::f32, memory::dims{in, 1});
  const memory::desc weights_desc({in, out}, DataType::f32, memory::dims{1, in});
  const memory::desc result_desc({rows, out}, DataType::f32, memory::dims{out, 1});
  const memory::desc& scratch_desc = product.scratch;
  const auto& engine = onednn::cpu_engine();
  Tensor scratch = at::empty({static_cast<int64_t>(scratch_desc.get_size()) + 1}, at::kByte);

  memory source_memory(source_desc, engine, source.data_ptr());
  memory weights_memory(weights_desc, engine, w.data_ptr());
  memory result_memory(result_desc, engine, result.data_ptr());
  memory scratch_memory(scratch_desc, engine, scratch.data_ptr());
  std::unordered_map<int, memory> arguments{{DNNL_ARG_SRC, source_memory},
                                            {DNNL_ARG_WEIGHTS, weights_memory},
                                            {DNNL_ARG_DST, result_memory},
                                            {DNNL_ARG_SCRATCHPAD, scratch_memory}};
  if (b.defined()) {
    const memory::desc bias_desc({1, out}, DataType::f32, memory::dims{out, 1});
    arguments.emplace(DNNL_ARG_BIAS, memory(bias_desc, engine, b.data_ptr()));
  }
  dnnl::stream stream(engine);
  product.primitive.execute(stream, arguments);
  stream.wait();
  return result.view(shape);
}

}  // namespace kivo::tensor
