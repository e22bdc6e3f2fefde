#include "platform/tensor/gguf/gguf_tensor.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/tensor/gguf/intra_op_parallel.h"
#include "platform/tensor/tensor.h"

namespace kivo::tensor::gguf {

namespace {

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

WeightMatrix QTensor::matrix() const {
  return WeightMatrix{info_->type, bytes().data(), info_->row_count(), info_->row_length()};
}

Result<at::Tensor> QTensor::dequantize(DType dtype) const {
  return guarded([&]() -> at::Tensor {
    at::Tensor out = at::empty(info_->shape, at::kFloat);
    const int64_t rows = info_->row_count();
    const int64_t row_length = info_->row_length();
    float* data = out.data_ptr<float>();
    intra_op_for(rows, std::max<int64_t>(1, 65536 / std::max<int64_t>(row_length, 1)),
                     [&](int64_t begin, int64_t end) {
                       (void)file_->dequantize_rows(*info_, begin, end, data + begin * row_length);
                     });
    if (dtype != DType::F32) out = out.to(to_scalar_type(dtype));
    return out;
  });
}

Result<at::Tensor> QTensor::dequantize_rows(const at::Tensor& ids) const {
  if (!ids.defined() || at::isFloatingType(ids.scalar_type()) || ids.scalar_type() == at::kBool) {
    return make_error("row ids for " + info_->name + " must be integers");
  }
  const int64_t rows = info_->row_count();
  const int64_t row_length = info_->row_length();
  at::Tensor flat = ids.to(at::kLong).contiguous().reshape({-1});
  const int64_t count = flat.numel();
  const int64_t* id = flat.data_ptr<int64_t>();
  for (int64_t i = 0; i < count; ++i) {
    if (id[i] < 0 || id[i] >= rows) {
      return make_error("row id " + std::to_string(id[i]) + " outside tensor " + info_->name + " of " +
                        std::to_string(rows) + " rows");
    }
  }
  return guarded([&]() -> at::Tensor {
    at::Tensor out = at::empty({count, row_length}, at::kFloat);
    float* data = out.data_ptr<float>();
    intra_op_for(count, 1, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) (void)file_->dequantize_rows(*info_, id[i], id[i] + 1, data + i * row_length);
    });
    std::vector<int64_t> shape(ids.sizes().begin(), ids.sizes().end());
    shape.push_back(row_length);
    return out.reshape(shape);
  });
}

Result<at::Tensor> qmatmul(const at::Tensor& x, const QTensor& w, const at::Tensor& bias) {
  if (w.shape().size() != 2) {
    return make_error("qmatmul needs a 2-D weight, " + w.name() + " has shape " + shape_text(w.shape()));
  }
  if (!matmul_supported(w.type())) {
    return make_error("no quantized product for " + std::string(block_format(w.type()).name) + " (" + w.name() + ")");
  }
  const int64_t n = w.shape()[0];
  const int64_t k = w.shape()[1];
  if (!x.defined() || x.scalar_type() != at::kFloat) {
    return make_error("qmatmul with " + w.name() + " expects f32 activations, got " + describe(x));
  }
  if (x.dim() < 1 || x.size(-1) != k) {
    return make_error("qmatmul with " + w.name() + " " + shape_text(w.shape()) + ": activations " +
                      shape_text(x.sizes()) + " do not end in " + std::to_string(k));
  }
  if (bias.defined() && (bias.scalar_type() != at::kFloat || bias.dim() != 1 || bias.size(0) != n)) {
    return make_error("qmatmul with " + w.name() + ": bias must be f32 [" + std::to_string(n) + "], got " +
                      describe(bias));
  }
  return guarded([&]() -> at::Tensor {
    at::Tensor x2 = x.reshape({-1, k}).contiguous();
    const int64_t m = x2.size(0);
    std::vector<int64_t> out_shape(x.sizes().begin(), x.sizes().end());
    out_shape.back() = n;
    at::Tensor y = at::empty({m, n}, at::kFloat);
    if (m == 0 || n == 0) return y.reshape(out_shape);
    if (k == 0) {
      y.zero_();
      if (bias.defined()) y.add_(bias);
      return y.reshape(out_shape);
    }
    at::Tensor b = bias.defined() ? bias.contiguous() : at::Tensor();
    if (tile_products_for(w.type(), m, k)) {
      // As every product over this many rows: the tile unit's form.
      qlinear_into(QuantizedRows::from(x2, w.type()), w, b, 0, n, Finish::Store, y);
      return y.reshape(out_shape);
    }
    const WeightMatrix matrix = w.matrix();
    ActivationBlocks act;
    act.reset(w.type(), x2.data_ptr<float>(), k, m, k);
    intra_op_for(m, std::max<int64_t>(1, 16384 / k), [&](int64_t begin, int64_t end) {
      act.quantize_rows(begin, end);
    });
    // Tasks of 64 weight rows: each packs its weight rows once and runs them
    // over its activation rows. Activation rows are split only as far as
    // needed to give every thread work (each split packs the weights again).
    // The kernels pick their summation order by how many rows a task holds
    // (a few, some, many), so every split keeps a task in the class of the
    // whole: no split under 16 rows, and every part at least 8 rows (the
    // last takes the remainder). Results then repeat whatever the thread count.
    const int64_t col_block = 64;
    const int64_t col_tasks = ceil_div(n, col_block);
    const int64_t wanted = 2 * static_cast<int64_t>(intra_op_threads());
    const int64_t eights = m / 8;
    const int64_t row_tasks = std::max<int64_t>(1, std::min(eights, ceil_div(wanted, col_tasks)));
    const auto row_start = [&](int64_t rb) { return rb == row_tasks ? m : rb * eights / row_tasks * 8; };
    float* out = y.data_ptr<float>();
    const float* bias_data = b.defined() ? b.data_ptr<float>() : nullptr;
    intra_op_for(col_tasks * row_tasks, 1, [&](int64_t begin, int64_t end) {
      for (int64_t task = begin; task < end; ++task) {
        const int64_t rb = task / col_tasks, cb = task % col_tasks;
        quant_matmul(matrix, act, bias_data, out, n, row_start(rb), row_start(rb + 1), cb * col_block,
                     std::min(n, (cb + 1) * col_block));
      }
    });
    return y.reshape(out_shape);
  });
}

QuantizedRows QuantizedRows::from(const at::Tensor& x, GgmlType weight_type) {
  TORCH_CHECK(x.dim() == 2 && (x.scalar_type() == at::kFloat || x.scalar_type() == at::kBFloat16) &&
                  (x.size(1) <= 1 || x.stride(1) == 1),
              "quantized rows: expected [m, k] float32 or bfloat16 rows with unit column stride, got ", x.sizes(), " ",
              x.scalar_type());
  const int64_t m = x.size(0), k = x.size(1);
  if (x.scalar_type() == at::kFloat && activation_family(weight_type) != ActivationFamily::Floats) {
    const float* data = x.data_ptr<float>();
    const int64_t stride = m > 1 ? x.stride(0) : k;
    return generate(m, k, weight_type, [&](int64_t i, float* row) {
      std::copy(data + i * stride, data + i * stride + k, row);
    });
  }
  if (x.scalar_type() == at::kFloat) {
    const at::Tensor rows = x.contiguous();
    const float* data = rows.data_ptr<float>();
    return generate(m, k, weight_type, [&](int64_t i, float* row) { std::copy(data + i * k, data + (i + 1) * k, row); });
  }
  const auto* data = reinterpret_cast<const uint16_t*>(x.data_ptr<at::BFloat16>());
  const int64_t stride = m > 1 ? x.stride(0) : k;
  return generate(m, k, weight_type, [&](int64_t i, float* row) { bf16_to_float_row(data + i * stride, k, row); });
}

QuantizedRows QuantizedRows::shaped(int64_t m, int64_t k, GgmlType weight_type) {
  QuantizedRows r;
  r.m_ = m;
  r.k_ = k;
  r.family_ = activation_family(weight_type);
  r.blocks_ = std::make_shared<ActivationBlocks>();
  if (tile_products_for(weight_type, m, k)) {
    r.tiles_ = std::make_shared<TileRows>();
    r.tiles_->reset(m, k);
    return r;
  }
  TORCH_CHECK(k % r.block_length() == 0, "quantized rows: ", k, " values per row are not whole blocks of ",
              r.block_length());
  if (r.family_ == ActivationFamily::Floats) {
    r.floats_ = at::empty({m, k}, at::kFloat);
    r.blocks_->reset(weight_type, r.floats_.data_ptr<float>(), k, m, k);
  } else {
    r.blocks_->reset(weight_type, nullptr, 0, m, k);
  }
  return r;
}

QuantizedRows QuantizedRows::generate(int64_t m, int64_t k, GgmlType weight_type,
                                      const std::function<void(int64_t, float*)>& make) {
  QuantizedRows r = shaped(m, k, weight_type);
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(1, k));
  if (r.family_ == ActivationFamily::Floats) {
    float* data = r.floats_.data_ptr<float>();
    intra_op_for(m, grain, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) make(i, data + i * k);
    });
    return r;
  }
  intra_op_for(m, grain, [&](int64_t begin, int64_t end) {
    thread_local std::vector<float> row;
    row.resize(static_cast<size_t>(k));
    for (int64_t i = begin; i < end; ++i) {
      make(i, row.data());
      if (r.tiles_) {
        r.tiles_->quantize_row(i, row.data());
      } else {
        r.blocks_->quantize_row_from(i, row.data());
      }
    }
  });
  return r;
}

QuantizedRows QuantizedRows::empty(int64_t m, int64_t k, GgmlType weight_type) { return shaped(m, k, weight_type); }

bool QuantizedRows::serves(GgmlType weight_type) const {
  if (tiles_) return activation_family(weight_type) != ActivationFamily::Floats && matmul_supported(weight_type);
  return activation_family(weight_type) == family_;
}

int64_t QuantizedRows::block_length() const {
  if (tiles_) return kTileBlock;
  switch (family_) {
    case ActivationFamily::Blocks32: return 32;
    case ActivationFamily::Blocks256: return 256;
    case ActivationFamily::Floats: break;
  }
  return 1;
}

void QuantizedRows::write_part(int64_t i, int64_t at, const float* values, int64_t count) {
  if (tiles_) {
    tiles_->quantize_part(i, at, values, count);
  } else if (family_ == ActivationFamily::Floats) {
    std::copy(values, values + count, floats_.data_ptr<float>() + i * k_ + at);
  } else {
    blocks_->quantize_part_from(i, at, values, count);
  }
}

void QuantizedRows::fill(const at::Tensor& x, int64_t at) {
  TORCH_CHECK(x.dim() == 2 && x.size(0) == m_ && (x.scalar_type() == at::kFloat || x.scalar_type() == at::kBFloat16) &&
                  (x.size(1) <= 1 || x.stride(1) == 1),
              "quantized rows: expected [", m_, ", w] float32 or bfloat16 rows with unit column stride, got ",
              x.sizes(), " ", x.scalar_type());
  const int64_t w = x.size(1), block = block_length();
  TORCH_CHECK(at >= 0 && at + w <= k_ && at % block == 0 && w % block == 0, "quantized rows: columns [", at, ", ",
              at + w, ") are not whole blocks of ", block, " inside ", k_);
  const int64_t stride = m_ > 1 ? x.stride(0) : w;
  const bool bf16 = x.scalar_type() == at::kBFloat16;
  const char* data = static_cast<const char*>(x.data_ptr());
  const int64_t row_bytes = stride * static_cast<int64_t>(x.element_size());
  intra_op_for(m_, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, w)), [&](int64_t begin, int64_t end) {
    thread_local std::vector<float> row;
    row.resize(static_cast<size_t>(w));
    for (int64_t i = begin; i < end; ++i) {
      const char* source = data + i * row_bytes;
      if (bf16) {
        bf16_to_float_row(reinterpret_cast<const uint16_t*>(source), w, row.data());
      } else {
        std::copy_n(reinterpret_cast<const float*>(source), w, row.data());
      }
      write_part(i, at, row.data(), w);
    }
  });
}

namespace {

// The product's tasks (see qlinear_into), each row of a finished tile
// handed to row(i, c0, c1, tile_row): columns [c0, c1) of the range, in the
// task's own scratch (the callee may overwrite it).
template <class Row>
void run_product(const QuantizedRows& rows, const WeightMatrix& matrix, int64_t col_begin, int64_t cols,
                 int64_t panel, const Row& row) {
  const int64_t m = rows.rows();
  const TileRows* tiles = rows.tiles();
  const int64_t col_tasks = ceil_div(cols, panel);
  const int64_t threads = intra_op_threads();
  // Enough tasks for the threads to even out (the machine may be shared),
  // each over at least 512 activation rows. Tasks are whole runs of kSubRows
  // so that the runs (and the kernel each picks by its row count) fall on
  // the same rows whatever the thread count.
  constexpr int64_t kSubRows = 32;
  const int64_t row_chunks =
      std::clamp<int64_t>(ceil_div(16 * threads, col_tasks), 1, std::max<int64_t>(1, m / 512));
  const int64_t row_block = ceil_div(ceil_div(m, row_chunks), kSubRows) * kSubRows;
  const int64_t tasks = ceil_div(m, row_block) * col_tasks;
  std::atomic<int64_t> next{0};
  intra_op_for(threads, 1, [&](int64_t, int64_t) {
    thread_local PackedColumns packed;
    thread_local TileColumns packed_tiles;
    thread_local std::vector<float> tile;
    tile.resize(static_cast<size_t>(kSubRows * panel));
    const void* packed_data = nullptr;
    int64_t packed_col = -1;
    for (int64_t task = next.fetch_add(1); task < tasks; task = next.fetch_add(1)) {
      const int64_t r0 = task / col_tasks * row_block, r1 = std::min(m, r0 + row_block);
      const int64_t c0 = task % col_tasks * panel, c1 = std::min(cols, c0 + panel);
      if (packed_data != matrix.data || packed_col != c0) {
        if (tiles != nullptr) {
          packed_tiles.pack(matrix, col_begin + c0, col_begin + c1);
        } else {
          packed.pack(matrix, col_begin + c0, col_begin + c1);
        }
        packed_data = matrix.data;
        packed_col = c0;
      }
      for (int64_t i0 = r0; i0 < r1; i0 += kSubRows) {
        const int64_t i1 = std::min(r1, i0 + kSubRows);
        if (tiles != nullptr) {
          packed_tiles.multiply(*tiles, i0, i1, tile.data(), panel);
        } else {
          packed.multiply(rows.blocks(), nullptr, tile.data(), panel, i0, i1);
        }
        for (int64_t i = i0; i < i1; ++i) row(i, c0, c1, tile.data() + (i - i0) * panel);
      }
    }
  });
}

void check_product(const QuantizedRows& x, const QTensor& w, const at::Tensor& bias, int64_t col_begin,
                   int64_t col_end) {
  TORCH_CHECK(w.shape().size() == 2, "qlinear needs a 2-D weight, ", w.name(), " has ", w.shape().size(), " axes");
  TORCH_CHECK(matmul_supported(w.type()), "no quantized product for ", block_format(w.type()).name, " (", w.name(),
              ")");
  const int64_t n = w.shape()[0], k = w.shape()[1];
  TORCH_CHECK(x.serves(w.type()) && x.cols() == k, "qlinear with ", w.name(),
              ": the activations were quantized for another weight family or width (", x.cols(), " values)");
  TORCH_CHECK(0 <= col_begin && col_begin < col_end && col_end <= n, "qlinear with ", w.name(), ": columns [",
              col_begin, ", ", col_end, ") outside its ", n, " rows");
  TORCH_CHECK(!bias.defined() || (bias.scalar_type() == at::kFloat && bias.dim() == 1 && bias.size(0) == n &&
                                  bias.is_contiguous()),
              "qlinear with ", w.name(), ": bias must be contiguous f32 [", n, "]");
}

// Wide rows unpack fewer weight rows at a time, so that a task's weights
// stay in a core's cache beside its activation rows (the tile form's int8
// rows are small enough at 64, and its outputs then fill whole blocks of a
// next product's tile rows).
int64_t panel_for(const QuantizedRows& x, int64_t k) { return x.tiles() != nullptr || k <= 8192 ? 64 : 32; }

}  // namespace

void qlinear_into(const QuantizedRows& x, const QTensor& w, const at::Tensor& bias, int64_t col_begin,
                  int64_t col_end, Finish finish, const at::Tensor& out, const at::Tensor& gate,
                  const at::Tensor& residual) {
  check_product(x, w, bias, col_begin, col_end);
  const int64_t m = x.rows(), cols = col_end - col_begin;
  TORCH_CHECK(out.dim() == 2 && out.size(0) == m && out.size(1) == cols && (cols <= 1 || out.stride(1) == 1) &&
                  (out.scalar_type() == at::kFloat || out.scalar_type() == at::kBFloat16),
              "qlinear with ", w.name(), ": output must be [", m, ", ", cols,
              "] float32 or bfloat16 with unit column stride, got ", out.sizes());
  if (finish == Finish::GatedResidual) {
    TORCH_CHECK(out.scalar_type() == at::kFloat, "qlinear: a gated residual is written in float32");
    TORCH_CHECK(gate.defined() && gate.scalar_type() == at::kFloat && gate.is_contiguous() && gate.numel() == cols,
                "qlinear: the gate must be contiguous f32 of ", cols, " values");
    TORCH_CHECK(residual.defined() && residual.dim() == 2 && residual.size(0) == m && residual.size(1) == cols &&
                    residual.scalar_type() == at::kFloat && (cols <= 1 || residual.stride(1) == 1),
                "qlinear: the residual must be f32 [", m, ", ", cols, "] with unit column stride");
  }
  if (m == 0) return;
  const float* bias_data = bias.defined() ? bias.data_ptr<float>() + col_begin : nullptr;
  const float* gate_data = finish == Finish::GatedResidual ? gate.data_ptr<float>() : nullptr;
  const float* residual_data = finish == Finish::GatedResidual ? residual.data_ptr<float>() : nullptr;
  const int64_t residual_stride = finish == Finish::GatedResidual && m > 1 ? residual.stride(0) : cols;
  const RowType out_type = out.scalar_type() == at::kFloat ? RowType::F32 : RowType::BF16;
  auto* out_data = static_cast<char*>(out.data_ptr());
  const int64_t out_stride = (m > 1 ? out.stride(0) : cols) * static_cast<int64_t>(out.element_size());
  const int64_t element = static_cast<int64_t>(out.element_size());
  run_product(x, w.matrix(), col_begin, cols, panel_for(x, w.shape()[1]),
              [&](int64_t i, int64_t c0, int64_t c1, const float* y) {
                finish_row(finish, y, bias_data != nullptr ? bias_data + c0 : nullptr, c1 - c0,
                           gate_data != nullptr ? gate_data + c0 : nullptr,
                           residual_data != nullptr ? residual_data + i * residual_stride + c0 : nullptr,
                           out_data + i * out_stride + c0 * element, out_type);
              });
}

void qlinear_into(const QuantizedRows& x, const QTensor& w, const at::Tensor& bias, int64_t col_begin,
                  int64_t col_end, Finish finish, QuantizedRows& target, int64_t at) {
  check_product(x, w, bias, col_begin, col_end);
  TORCH_CHECK(finish != Finish::GatedResidual, "qlinear: a gated residual is not written as product rows");
  const int64_t m = x.rows(), cols = col_end - col_begin, block = target.block_length();
  TORCH_CHECK(target.rows() == m && at >= 0 && at + cols <= target.cols() && at % block == 0 && cols % block == 0,
              "qlinear with ", w.name(), ": columns [", at, ", ", at + cols, ") are not whole blocks of ", block,
              " inside rows of ", target.cols(), " (", target.rows(), " rows, ", m, " wanted)");
  if (m == 0) return;
  const int64_t panel = panel_for(x, w.shape()[1]);
  if (block > panel) {
    // A task's columns hold no whole 256-value block (widening the tasks
    // to one cost more than it saved): through a bfloat16 copy.
    const at::Tensor staged = at::empty({m, cols}, at::kBFloat16);
    qlinear_into(x, w, bias, col_begin, col_end, finish, staged);
    target.fill(staged, at);
    return;
  }
  const float* bias_data = bias.defined() ? bias.data_ptr<float>() + col_begin : nullptr;
  run_product(x, w.matrix(), col_begin, cols, panel, [&](int64_t i, int64_t c0, int64_t c1, float* row) {
    // Rounded to bfloat16 first: the kernel paths' last-bit differences in
    // the sums would otherwise reach the blocks' scales and grow through
    // the network.
    thread_local std::vector<uint16_t> rounded;
    rounded.resize(static_cast<size_t>(c1 - c0));
    finish_row(finish, row, bias_data != nullptr ? bias_data + c0 : nullptr, c1 - c0, nullptr, nullptr,
               rounded.data(), RowType::BF16);
    bf16_to_float_row(rounded.data(), c1 - c0, row);
    target.write_part(i, at + c0, row, c1 - c0);
  });
}

Result<GgufVarBuilder> GgufVarBuilder::open(const std::filesystem::path& path) {
  auto file = GgufFile::open(path);
  if (!file) return make_error(file.error());
  return GgufVarBuilder(std::move(*file));
}

GgufVarBuilder GgufVarBuilder::pp(std::string_view component) const {
  GgufVarBuilder child = *this;
  child.prefix_ = path(component);
  return child;
}

GgufVarBuilder GgufVarBuilder::pp(int64_t index) const { return pp(std::to_string(index)); }

std::string GgufVarBuilder::path(std::string_view name) const {
  if (prefix_.empty()) return std::string(name);
  if (name.empty()) return prefix_;
  return prefix_ + "." + std::string(name);
}

bool GgufVarBuilder::contains(std::string_view name) const { return file_->find(path(name)) != nullptr; }

Result<QTensor> GgufVarBuilder::get_unchecked(std::string_view name) const {
  const std::string full = path(name);
  const GgufTensorInfo* info = file_->find(full);
  if (info == nullptr) return make_error("cannot find tensor " + full);
  return QTensor(file_, info);
}

Result<QTensor> GgufVarBuilder::get(const std::vector<int64_t>& shape, std::string_view name) const {
  auto tensor = get_unchecked(name);
  if (!tensor) return tensor;
  if (tensor->shape() != shape) {
    return make_error("shape mismatch for " + path(name) + ", expected " + shape_text(shape) + ", got " +
                      shape_text(tensor->shape()));
  }
  return tensor;
}

Result<at::Tensor> GgufVarBuilder::get_dequantized(const std::vector<int64_t>& shape, std::string_view name,
                                                   DType dtype) const {
  auto tensor = get(shape, name);
  if (!tensor) return make_error(tensor.error());
  return tensor->dequantize(dtype);
}

}  // namespace kivo::tensor::gguf
