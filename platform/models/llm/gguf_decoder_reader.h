// The first half of loading a chat decoder from a GGUF file: the file
// opened, its "{arch}.*" hyperparameters read and their counts held against
// the tensors the file has, and the weights gathered by their GGUF names.
// Nothing is built and no kernel is touched, so every count the file names
// is checked here before it drives work (gguf_decoder.h builds the decoder
// from what this hands back).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/models/llm/decoder.h"
#include "platform/result.h"
#include "platform/tensor/gguf/gguf_file.h"

namespace kivo::llm {

// A family's own keys over the common ones (Gemma 3's sliding window, say).
using ConfigRefiner = std::function<Status(const kivo::tensor::gguf::GgufFile&, DecoderConfig&)>;

// Reads the common "{arch}.*" hyperparameters (context_length,
// embedding_length, block_count, feed_forward_length, attention.head_count,
// attention.head_count_kv, attention.layer_norm_rms_epsilon,
// attention.key_length when present, rope.freq_base when present) and the
// vocabulary size from token_embd.
Result<DecoderConfig> read_common_config(const kivo::tensor::gguf::GgufFile& file, const std::string& arch,
                                         DecoderFamily family);

struct GgufDecoderParts {
  std::shared_ptr<const kivo::tensor::gguf::GgufFile> file;
  DecoderConfig config;
  // Views into `file`: config.layers blocks, each with its attn_q weight.
  DecoderWeights weights;
};

// Opens `path`, checks "general.architecture" against `arch`, reads the
// config (common keys, then `refine`), checks its counts against the file
// (a block_count past the tensors there are, a last block without its
// tensors, attention widths that wrap) and gathers the tensors by their GGUF
// names (output.weight absent: tied to token_embd). Errors name the file.
Result<GgufDecoderParts> read_gguf_decoder(const std::filesystem::path& path, const std::string& arch,
                                           DecoderFamily family, const ConfigRefiner& refine = {});

}  // namespace kivo::llm
