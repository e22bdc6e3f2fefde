/*
 * Turns a GGUF file into a decoder config and a set of weight views without copying tensor data.
 * Control runs from opening the file and matching its architecture, through the common metadata
 * and the family's refiner, to the count checks, and only then to the loop that looks up each
 * block's tensors. The views borrow the file's bytes, so the file is handed over together with
 * them.
 */
#include "platform/models/llm/gguf_decoder_reader.h"

namespace kivo::llm {
namespace {

namespace gguf = kivo::tensor::gguf;

WeightView view_of(const gguf::GgufFile& file, const gguf::GgufTensorInfo* t) {
  // A missing tensor becomes a view with null data, for which empty() is true; this is how
  // optional weights such as biases and a separate output matrix show as absent.
  if (!t) return {};
  const auto bytes = file.bytes(*t);
  WeightView w;
  w.format = static_cast<uint32_t>(t->type);
  w.rows = static_cast<uint64_t>(t->row_count());
  w.cols = static_cast<uint64_t>(t->row_length());
  w.data = reinterpret_cast<const uint8_t*>(bytes.data());
  w.bytes = bytes.size();
  return w;
}

// The counts of the metadata drive loops and buffers; a forged file could
// name any. Each is held against the tensors the file really has before
// anything is built from it: every block has its own tensors, and the
// attention widths are products that must not wrap.
Status check_counts(const gguf::GgufFile& file, const DecoderConfig& c) {
  const uint64_t tensors = file.tensors().size();
  // Bounds the layer count before the caller reserves and loops by it.
  if (c.layers > tensors) {
    return Error{"block_count " + std::to_string(c.layers) + " is more than the " + std::to_string(tensors) +
                 " tensors the file holds"};
  }
  // Probes only the last block: a count of 28 looks for blk.27.attn_q.weight. The guard keeps 0 -
  // 1 from wrapping to a huge index.
  if (c.layers > 0) {
    const std::string last = "blk." + std::to_string(c.layers - 1) + ".attn_q.weight";
    if (!file.find(last)) {
      return Error{"block_count is " + std::to_string(c.layers) + " but the file has no tensor " + last};
    }
  }
  uint64_t width = 0;
  // Only the overflow flags matter and width is thrown away. For example, 2^33 heads of 2^31
  // values would wrap to 0 in 64 bits and pass for a tiny width.
  if (__builtin_mul_overflow(c.heads, c.head_dim, &width) || __builtin_mul_overflow(c.kv_heads, c.head_dim, &width)) {
    return Error{"the attention heads (" + std::to_string(c.heads) + " and " + std::to_string(c.kv_heads) + " of " +
                 std::to_string(c.head_dim) + ") are wider than any weight"};
  }
  return Status::success();
}

}  // namespace

Result<DecoderConfig> read_common_config(const gguf::GgufFile& file, const std::string& arch, DecoderFamily family) {
  DecoderConfig c;
  c.family = family;
  const std::string p = arch + ".";
  struct Key {
    const char* name;
    uint64_t* into;
  };
  // Every key in this table is required, and the first one that can't be read ends the load. The
  // pointers aim into the local config, so they are used only within this loop.
  for (const Key& key : {Key{"context_length", &c.context_length}, Key{"embedding_length", &c.hidden},
                         Key{"block_count", &c.layers}, Key{"feed_forward_length", &c.ffn},
                         Key{"attention.head_count", &c.heads}, Key{"attention.head_count_kv", &c.kv_heads}}) {
    auto v = file.metadata_uint(p + key.name);
    if (!v) return Error{v.error()};
    *key.into = *v;
  }
  auto eps = file.metadata_float(p + "attention.layer_norm_rms_epsilon");
  if (!eps) return Error{eps.error()};
  c.norm_eps = static_cast<float>(*eps);
  // An absent key falls back to the derived width, but a key that is present and unreadable is an
  // error, not a reason to fall back.
  if (file.find_metadata(p + "attention.key_length")) {
    auto v = file.metadata_uint(p + "attention.key_length");
    if (!v) return Error{v.error()};
    c.head_dim = *v;
  } else {
    // A hidden size of 896 with 14 heads gives 64. Zero heads gives 0 here instead of dividing by
    // zero.
    c.head_dim = c.heads ? c.hidden / c.heads : 0;
  }
  // Without this key the config keeps its default base of 10000.
  if (file.find_metadata(p + "rope.freq_base")) {
    auto v = file.metadata_float(p + "rope.freq_base");
    if (!v) return Error{v.error()};
    c.rope_base = *v;
  }
  const auto* embedding = file.find("token_embd.weight");
  if (!embedding) return Error{"missing tensor token_embd.weight"};
  // The vocabulary size is the embedding's row count, so it always agrees with the tensor that
  // token ids index.
  c.vocab = static_cast<uint64_t>(embedding->row_count());
  if (c.context_length == 0) return Error{"the model's context length is 0"};
  return c;
}

Result<GgufDecoderParts> read_gguf_decoder(const std::filesystem::path& path, const std::string& arch,
                                           DecoderFamily family, const ConfigRefiner& refine) {
  auto annotate = [&](const std::string& message) { return Error{path.string() + ": " + message}; };
  // Every weight is streamed once per token: huge pages keep the TLB and the
  // prefetchers going (measured faster than the 4 KiB page-cache mapping).
  auto opened = gguf::GgufFile::open(path, gguf::GgufFile::Residence::HugePages);
  if (!opened) return annotate(opened.error());
  const gguf::GgufFile& file = **opened;
  auto file_arch = file.metadata_string("general.architecture");
  if (!file_arch) return annotate(file_arch.error());
  // Checked before the other keys are read, because their names are built with arch as the prefix.
  if (*file_arch != arch) return annotate("the model's architecture is " + *file_arch + ", not " + arch);
  auto config = read_common_config(file, arch, family);
  if (!config) return annotate(config.error());
  // Runs after the common keys so a family can add to or override them, and before check_counts so
  // that the final values are the ones checked. An empty refiner is skipped.
  if (refine) {
    if (auto s = refine(file, *config); !s) return annotate(s.error());
  }
  if (auto s = check_counts(file, *config); !s) return annotate(s.error());

  GgufDecoderParts parts;
  DecoderWeights& w = parts.weights;
  auto get = [&](const std::string& name) { return view_of(file, file.find(name)); };
  w.embedding = get("token_embd.weight");
  w.output_norm = get("output_norm.weight");
  w.output = get("output.weight");
  w.layers.reserve(config->layers);
  for (uint64_t i = 0; i < config->layers; ++i) {
    const std::string b = "blk." + std::to_string(i) + ".";
    // check_counts looked only at the last block, so a gap in the middle is caught here. The other
    // tensors may come back as empty views without an error at this point.
    if (!file.find(b + "attn_q.weight")) return annotate("missing tensor " + b + "attn_q.weight");
    LayerWeights l;
    l.attn_norm = get(b + "attn_norm.weight");
    l.q = get(b + "attn_q.weight");
    l.k = get(b + "attn_k.weight");
    l.v = get(b + "attn_v.weight");
    l.o = get(b + "attn_output.weight");
    l.q_bias = get(b + "attn_q.bias");
    l.k_bias = get(b + "attn_k.bias");
    l.v_bias = get(b + "attn_v.bias");
    l.q_norm = get(b + "attn_q_norm.weight");
    l.k_norm = get(b + "attn_k_norm.weight");
    l.post_attn_norm = get(b + "post_attention_norm.weight");
    l.ffn_norm = get(b + "ffn_norm.weight");
    l.gate = get(b + "ffn_gate.weight");
    l.up = get(b + "ffn_up.weight");
    l.down = get(b + "ffn_down.weight");
    l.post_ffn_norm = get(b + "post_ffw_norm.weight");
    w.layers.push_back(l);
  }
  // Moves only the owning pointer: the file object stays where it is, so the views taken above
  // remain valid as long as parts.file is kept.
  parts.file = std::move(*opened);
  parts.config = *config;
  return parts;
}

}  // namespace kivo::llm
