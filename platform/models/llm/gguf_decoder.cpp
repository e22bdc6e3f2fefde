/*
 * Adapts the GGUF layer's quantized products to the decoder's kernel interface and assembles a
 * ready decoder from a file. A product runs in steps: activations are bound to a weight's format,
 * their rows are quantized, and the prepared blocks then serve calls that each compute a range of
 * output rows. Loading passes the parsed weight views to the decoder and keeps the file beside it,
 * since those views point into the file's data.
 */
#include "platform/models/llm/gguf_decoder.h"

#include "platform/tensor/gguf/quant_matmul.h"

namespace kivo::llm {
namespace {

namespace gguf = kivo::tensor::gguf;

gguf::WeightMatrix matrix_of(const WeightView& w) {
  return {static_cast<gguf::GgmlType>(w.format), w.data, static_cast<int64_t>(w.rows), static_cast<int64_t>(w.cols)};
}

class GgufKernels final : public MatrixKernels {
 public:
  bool supports(uint32_t format) const override {
    // The raw id goes to the overload whose result can be empty, so an unknown id gives false; the
    // other methods cast the id and rely on it being known.
    const auto f = gguf::block_format(format);
    return f && gguf::matmul_supported(f->type);
  }
  uint64_t block_length(uint32_t format) const override {
    return static_cast<uint64_t>(gguf::block_format(static_cast<gguf::GgmlType>(format)).block_length);
  }
  std::shared_ptr<void> prepare(const WeightView& w, const float* x, size_t n) const override {
    auto act = std::make_shared<gguf::ActivationBlocks>();
    act->reset(static_cast<gguf::GgmlType>(w.format), x, static_cast<int64_t>(w.cols), static_cast<int64_t>(n),
               static_cast<int64_t>(w.cols));
    return act;
  }
  void prepare_reusing(std::shared_ptr<void>& slot, const WeightView& w, const float* x, size_t n) const override {
    // The cast below is valid only for a slot that is empty or was filled by these kernels,
    // because the void pointer carries no type to check.
    if (!slot) slot = std::make_shared<gguf::ActivationBlocks>();
    static_cast<gguf::ActivationBlocks*>(slot.get())
        ->reset(static_cast<gguf::GgmlType>(w.format), x, static_cast<int64_t>(w.cols), static_cast<int64_t>(n),
                static_cast<int64_t>(w.cols));
  }
  void quantize(void* prepared, size_t begin, size_t end) const override {
    static_cast<gguf::ActivationBlocks*>(prepared)->quantize_rows(static_cast<int64_t>(begin),
                                                                  static_cast<int64_t>(end));
  }
  bool same_preparation(uint32_t a, uint32_t b) const override {
    return gguf::activation_family(static_cast<gguf::GgmlType>(a)) ==
           gguf::activation_family(static_cast<gguf::GgmlType>(b));
  }
  void product(const WeightView& w, const void* prepared, const float*, size_t n, float* out, size_t stride,
               uint64_t row_begin, uint64_t row_end) const override {
    gguf::quant_matmul(matrix_of(w), *static_cast<const gguf::ActivationBlocks*>(prepared), nullptr, out,
                       static_cast<int64_t>(stride), 0, static_cast<int64_t>(n), static_cast<int64_t>(row_begin),
                       static_cast<int64_t>(row_end));
  }
  void dequantize_row(const WeightView& w, uint64_t row, float* out) const override {
    const auto f = gguf::block_format(static_cast<gguf::GgmlType>(w.format));
    // Needs cols to be a multiple of the block length. With blocks of 32 values in 18 bytes, 64
    // columns take 36 bytes and row 3 starts at byte 108.
    const uint64_t row_bytes = w.cols / static_cast<uint64_t>(f.block_length) * static_cast<uint64_t>(f.block_bytes);
    gguf::dequantize(f.type, w.data + row * row_bytes, out, static_cast<int64_t>(w.cols));
  }
};

}  // namespace

const MatrixKernels& gguf_kernels() {
  static const GgufKernels kernels;
  return kernels;
}

Result<GgufDecoder> load_gguf_decoder(const std::filesystem::path& path, const std::string& arch,
                                      DecoderFamily family, size_t threads,
                                      const ConfigRefiner& refine) {
  auto parts = read_gguf_decoder(path, arch, family, refine);
  // Passed on unchanged because the reader has already put the path in its messages; errors from
  // create() get it below.
  if (!parts) return Error{parts.error()};
  auto decoder = Decoder::create(parts->config, std::move(parts->weights), &gguf_kernels(), threads);
  if (!decoder) return Error{path.string() + ": " + decoder.error()};
  GgufDecoder out;
  out.file = std::move(parts->file);
  out.decoder = std::move(*decoder);
  out.tensor_count = out.file->tensors().size();
  // Sums over the whole tensor table, including tensors the decoder has no use for.
  for (const auto& t : out.file->tensors()) out.total_bytes += t.byte_size;
  return out;
}

}  // namespace kivo::llm
