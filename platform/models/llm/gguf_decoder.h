// A chat decoder read from a GGUF file: the file stays mapped and the
// weights are used in place; the matrix products of quantized weights go
// through the GGUF layer's kernels (activations quantized once per
// product). Hyperparameters come from the file's "{arch}.*" metadata; the
// family readers of platform/models/{qwen2,qwen3,gemma3} add what is their
// own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/models/llm/decoder.h"
#include "platform/models/llm/gguf_decoder_reader.h"
#include "platform/result.h"
#include "platform/tensor/gguf/gguf_file.h"

namespace kivo::llm {

// The GGUF layer's products as decoder kernels.
const MatrixKernels& gguf_kernels();

struct GgufDecoder {
  std::shared_ptr<const kivo::tensor::gguf::GgufFile> file;
  std::unique_ptr<Decoder> decoder;
  size_t tensor_count = 0;
  uint64_t total_bytes = 0;  // per tensor: elements × block bytes / block length
};

// read_gguf_decoder(), then the decoder built from what it read (every
// weight's shape and format checked). Errors name the file.
Result<GgufDecoder> load_gguf_decoder(const std::filesystem::path& path, const std::string& arch,
                                      DecoderFamily family, size_t threads, const ConfigRefiner& refine = {});

}  // namespace kivo::llm
