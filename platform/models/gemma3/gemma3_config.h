// Gemma 3's own GGUF keys over the common decoder ones: the sliding window
// of the local layers ("gemma3.attention.sliding_window", required and not
// 0), every sixth layer global with "gemma3.rope.freq_base" (1 000 000 when
// absent), and linear position scaling when "gemma3.rope.scaling.type" says
// so ("gemma3.rope.scaling.factor", positive).
#pragma once

#include "platform/models/llm/decoder.h"
#include "platform/result.h"
#include "platform/tensor/gguf/gguf_file.h"

namespace kivo::models::gemma3 {

Status read_own_config(const kivo::tensor::gguf::GgufFile& file, kivo::llm::DecoderConfig& config);

}  // namespace kivo::models::gemma3
