// The chat models' loader over a GGUF file's metadata: the architecture,
// the hyperparameters and the counts that drive its work (block_count, head
// counts and widths, vocabulary, context length), held against the tensors
// the file has, and the weights gathered for each block, as
// read_gguf_decoder() does before a decoder is built. Input: a byte that
// picks the family (Qwen2, Qwen3, Gemma 3 with its own keys), then the file.
//
// A file read has one block of weights per counted block, each with its
// attn_q tensor (which may hold nothing: building the decoder refuses that),
// attention widths that do not wrap, a vocabulary that is token_embd's rows
// and a context length; a refusal names the file.
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/models/gemma3/gemma3_config.h"
#include "platform/models/llm/gguf_decoder_reader.h"

namespace llm = kivo::llm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  struct Family {
    const char* arch;
    llm::DecoderFamily family;
    llm::ConfigRefiner refine;
  };
  static const Family families[] = {{"qwen2", llm::DecoderFamily::Qwen2, {}},
                                    {"qwen3", llm::DecoderFamily::Qwen3, {}},
                                    {"gemma3", llm::DecoderFamily::Gemma3, kivo::models::gemma3::read_own_config}};
  const Family& f = families[data[0] % 3];
  static const kivo_fuzz::ScratchFile file("chat.gguf");
  file.write(kivo_fuzz::as_text(data + 1, size - 1));

  auto parts = llm::read_gguf_decoder(file.path(), f.arch, f.family, f.refine);
  if (!parts.ok()) {
    kivo_fuzz::check(parts.error().rfind(file.path() + ": ", 0) == 0, "a refusal names the file");
    return 0;
  }
  const llm::DecoderConfig& c = parts->config;
  const auto& tensors = parts->file->tensors();
  kivo_fuzz::check(c.layers <= tensors.size(), "no more blocks than tensors");
  kivo_fuzz::check(parts->weights.layers.size() == c.layers, "one block of weights per counted block");
  for (uint64_t i = 0; i < c.layers; ++i) {
    kivo_fuzz::check(parts->file->find("blk." + std::to_string(i) + ".attn_q.weight") != nullptr,
                     "every block has its attn_q tensor");
  }
  uint64_t width = 0;
  kivo_fuzz::check(!__builtin_mul_overflow(c.heads, c.head_dim, &width) &&
                       !__builtin_mul_overflow(c.kv_heads, c.head_dim, &width),
                   "the attention widths do not wrap");
  const auto* embedding = parts->file->find("token_embd.weight");
  kivo_fuzz::check(embedding != nullptr && c.vocab == static_cast<uint64_t>(embedding->row_count()),
                   "the vocabulary is token_embd's rows");
  kivo_fuzz::check(c.context_length > 0, "a context length");
  if (f.family == llm::DecoderFamily::Gemma3) {
    kivo_fuzz::check(c.sliding_window > 0 && c.rope_scale > 0, "Gemma 3 has a window and a positive scale");
  }
  return 0;
}
