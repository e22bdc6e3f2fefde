#include "platform/tensor/linear.h"

#include <ATen/Parallel.h>
#include <ATen/record_function.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/tensor/dense_product.h"
#include "platform/tensor/onednn_rows.h"

namespace kivo::tensor {

namespace {

using dnnl::memory;
using Tag = memory::format_tag;
using DataType = memory::data_type;

using onednn::cpu_engine;

// The row count the weight layout is chosen for; products for other row
// counts read the same layout.
constexpr int64_t kPackingRows = 1024;

}  // namespace

struct PackedLinear::Impl {
  memory::desc weights_desc;
  Tensor weights;  // bytes in oneDNN's layout; without oneDNN's bfloat16 products, [out, in] bfloat16
  Tensor bias;     // [1, out] bfloat16, or undefined
  std::mutex mutex;
  // One product per (rows, input row stride, inside a parallel region,
  // epilogue): a product built outside a parallel region splits its work
  // over the intra-op threads and would do only the first share inside one.
  struct Product {
    dnnl::matmul primitive;
    memory::desc scratch;
  };
  std::map<std::tuple<int64_t, int64_t, bool, int>, Product> products;

  Product product(int64_t rows, int64_t row_stride, int64_t in, int64_t out, Epilogue epilogue) {
    std::lock_guard lock(mutex);
    const auto key = std::make_tuple(rows, row_stride, at::in_parallel_region(), static_cast<int>(epilogue));
    if (auto found = products.find(key); found != products.end()) return found->second;
    const memory::desc bias_desc = bias.defined() ? memory::desc({1, out}, DataType::bf16, Tag::ab) : memory::desc();
    const dnnl::matmul::desc desc(onednn::bf16_rows(rows, in, row_stride), weights_desc, bias_desc,
                                  onednn::bf16_rows(rows, out, out));
    // Scratch memory of the caller's: oneDNN's own is shared between threads.
    dnnl::primitive_attr attributes;
    attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    dnnl::post_ops steps;
    switch (epilogue) {
      case Epilogue::None: break;
      case Epilogue::Gelu: steps.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_tanh, 0.0f, 0.0f); break;
      case Epilogue::Add: steps.append_binary(dnnl::algorithm::binary_add, onednn::bf16_rows(rows, out, out)); break;
      case Epilogue::Mul: steps.append_binary(dnnl::algorithm::binary_mul, onednn::bf16_rows(rows, out, out)); break;
    }
    attributes.set_post_ops(steps);
    const dnnl::matmul::primitive_desc description(desc, attributes, cpu_engine());
    Product product{dnnl::matmul(description), description.scratchpad_desc()};
    products.emplace(key, product);
    return product;
  }
};

PackedLinear::PackedLinear(int64_t in_features, int64_t out_features, std::unique_ptr<Impl> impl)
    : in_features_(in_features), out_features_(out_features), impl_(std::move(impl)) {}

PackedLinear::~PackedLinear() = default;

std::shared_ptr<const PackedLinear> PackedLinear::pack(const Tensor& weight, const std::optional<Tensor>& bias) {
  TORCH_CHECK(weight.dim() == 2 && weight.scalar_type() == at::kBFloat16,
              "packed linear expects a bfloat16 [out, in] weight, got ", describe(weight), " ", weight.sizes());
  const int64_t out = weight.size(0), in = weight.size(1);
  TORCH_CHECK(in > 0 && out > 0, "packed linear expects a non-empty weight, got ", weight.sizes());
  auto impl = std::make_unique<Impl>();
  if (bias) {
    TORCH_CHECK(bias->numel() == out, "packed linear bias of ", bias->numel(), " values for ", out, " outputs");
    impl->bias = bias->to(at::kBFloat16).contiguous().view({1, out});
  }

  if (!onednn::bf16_products()) {
    // Nothing to lay out for: the float32 products read the plain weight.
    impl->weights = weight.contiguous();
    return std::shared_ptr<const PackedLinear>(new PackedLinear(in, out, std::move(impl)));
  }

  // Let oneDNN choose the weight layout, then reorder the plain weight
  // (read as the [in, out] matrix Wᵀ) into it once.
  const memory::desc any_weights({in, out}, DataType::bf16, Tag::any);
  const memory::desc bias_desc = bias ? memory::desc({1, out}, DataType::bf16, Tag::ab) : memory::desc();
  const dnnl::matmul::desc desc(onednn::bf16_rows(kPackingRows, in, in), any_weights, bias_desc,
                                onednn::bf16_rows(kPackingRows, out, out));
  const dnnl::matmul::primitive_desc chosen(desc, cpu_engine());
  impl->weights_desc = chosen.weights_desc();
  impl->weights = at::empty({static_cast<int64_t>(impl->weights_desc.get_size())}, at::kByte);

  const Tensor plain = weight.contiguous();
  memory source({{in, out}, DataType::bf16, Tag::ba}, cpu_engine(), plain.data_ptr());
  memory packed(impl->weights_desc, cpu_engine(), impl->weights.data_ptr());
  dnnl::stream stream(cpu_engine());
  dnnl::reorder(source, packed).execute(stream, source, packed);
  stream.wait();
  return std::shared_ptr<const PackedLinear>(new PackedLinear(in, out, std::move(impl)));
}

bool onednn_bf16_products() { return onednn::bf16_products(); }

// The weight is converted a block of output columns at a time, so that a
// block's float32 copy stays near 32 MiB. The products are dense_linear's,
// whose bytes do not depend on the thread count (dense_product.h).
Tensor float32_linear(const Tensor& rows, const Tensor& weight, const Tensor& bias) {
  const int64_t out = weight.size(0), in = weight.size(1);
  const int64_t block = std::max<int64_t>(64, (int64_t{8} << 20) / in);
  const Tensor x = rows.to(at::kFloat);
  const auto f32 = [](const Tensor& t) { return t.to(at::kFloat).contiguous(); };
  if (block >= out) return dense_linear(x, f32(weight), bias.defined() ? std::optional<Tensor>(f32(bias)) : std::nullopt);
  Tensor sums = at::empty({rows.size(0), out}, x.options());
  for (int64_t start = 0; start < out; start += block) {
    const int64_t end = std::min(out, start + block);
    const std::optional<Tensor> part_bias =
        bias.defined() ? std::optional<Tensor>(f32(bias.slice(0, start, end))) : std::nullopt;
    sums.slice(1, start, end).copy_(dense_linear(x, f32(weight.slice(0, start, end)), part_bias));
  }
  return sums;
}

Tensor PackedLinear::forward(const Tensor& x) const { return run(x, Epilogue::None, Tensor()); }

Tensor PackedLinear::forward_gelu(const Tensor& x) const { return run(x, Epilogue::Gelu, Tensor()); }

Tensor PackedLinear::forward_add(const Tensor& x, const Tensor& addend) const {
  return run(x, Epilogue::Add, addend);
}

Tensor PackedLinear::forward_mul(const Tensor& x, const Tensor& factor) const {
  return run(x, Epilogue::Mul, factor);
}

Tensor PackedLinear::run(const Tensor& x, Epilogue epilogue, const Tensor& operand) const {
  RECORD_FUNCTION("kivo::packed_linear", std::vector<c10::IValue>());
  TORCH_CHECK(x.dim() >= 1 && x.size(-1) == in_features_, "linear over ", in_features_, " inputs got ", x.sizes());
  if (x.scalar_type() != at::kBFloat16) {
    TORCH_CHECK(at::isFloatingType(x.scalar_type()), "linear expects floating-point inputs, got ", describe(x));
    const Tensor other = operand.defined() ? operand.to(at::kBFloat16) : operand;
    return run(x.to(at::kBFloat16), epilogue, other).to(x.scalar_type());
  }
  std::vector<int64_t> out_shape(x.sizes().begin(), x.sizes().end());
  out_shape.back() = out_features_;
  Tensor rows = x.reshape({-1, in_features_});
  if (rows.stride(1) != 1 || rows.stride(0) < in_features_) rows = rows.contiguous();
  const int64_t count = rows.size(0);
  Tensor result = at::empty({count, out_features_}, x.options());
  if (count == 0) return result.view(out_shape);

  Tensor other;
  if (operand.defined()) {
    TORCH_CHECK(operand.dim() >= 1 && operand.size(-1) == out_features_ && operand.numel() == count * out_features_,
                "linear: the ", epilogue == Epilogue::Add ? "addend " : "factor ", operand.sizes(),
                " does not match the result ", at::IntArrayRef(out_shape));
    other = operand.to(at::kBFloat16).reshape({count, out_features_}).contiguous();
  }

  if (!onednn::bf16_products()) {
    Tensor sums = float32_linear(rows, impl_->weights, impl_->bias.defined() ? impl_->bias.view({out_features_}) : Tensor());
    switch (epilogue) {
      case Epilogue::None: break;
      case Epilogue::Gelu: sums = at::gelu(sums, "tanh"); break;
      case Epilogue::Add: sums.add_(other.to(at::kFloat)); break;
      case Epilogue::Mul: sums.mul_(other.to(at::kFloat)); break;
    }
    result.copy_(sums);
    return result.view(out_shape);
  }

  const int64_t row_stride = count == 1 ? in_features_ : rows.stride(0);
  const Impl::Product product = impl_->product(count, row_stride, in_features_, out_features_, epilogue);
  const Tensor scratch = at::empty({static_cast<int64_t>(std::max<size_t>(1, product.scratch.get_size()))}, at::kByte);
  memory source(onednn::bf16_rows(count, in_features_, row_stride), cpu_engine(), rows.data_ptr());
  memory weights(impl_->weights_desc, cpu_engine(), impl_->weights.data_ptr());
  memory destination(onednn::bf16_rows(count, out_features_, out_features_), cpu_engine(), result.data_ptr());
  std::unordered_map<int, memory> arguments{{DNNL_ARG_SRC, source},
                                            {DNNL_ARG_WEIGHTS, weights},
                                            {DNNL_ARG_DST, destination},
                                            {DNNL_ARG_SCRATCHPAD, memory(product.scratch, cpu_engine(), scratch.data_ptr())}};
  if (other.defined()) {
    arguments.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(0) | DNNL_ARG_SRC_1,
                      memory(onednn::bf16_rows(count, out_features_, out_features_), cpu_engine(), other.data_ptr()));
  }
  if (impl_->bias.defined()) {
    arguments.emplace(DNNL_ARG_BIAS, memory({{1, out_features_}, DataType::bf16, Tag::ab}, cpu_engine(),
                                            impl_->bias.data_ptr()));
  }
  dnnl::stream stream(cpu_engine());
  product.primitive.execute(stream, arguments);
  stream.wait();
  return result.view(out_shape);
}

}  // namespace kivo::tensor
