#include "platform/models/gemma3/gemma3_config.h"

namespace kivo::models::gemma3 {

Status read_own_config(const kivo::tensor::gguf::GgufFile& file, kivo::llm::DecoderConfig& c) {
  auto window = file.metadata_uint("gemma3.attention.sliding_window");
  if (!window) return Error{window.error()};
  if (*window == 0) return Error{"gemma3.attention.sliding_window is 0"};
  c.sliding_window = *window;
  c.global_every = 6;
  c.rope_base_local = 10000.0;
  if (!file.find_metadata("gemma3.rope.freq_base")) c.rope_base = 1000000.0;
  if (file.find_metadata("gemma3.rope.scaling.type")) {
    auto type = file.metadata_string("gemma3.rope.scaling.type");
    if (!type) return Error{type.error()};
    if (*type == "linear") {
      auto factor = file.metadata_float("gemma3.rope.scaling.factor");
      if (!factor) return Error{factor.error()};
      if (!(*factor > 0)) return Error{"gemma3.rope.scaling.factor must be positive"};
      c.rope_scale = *factor;
    } else if (*type != "none") {
      return Error{"unsupported rope scaling " + *type};
    }
  }
  return Status::success();
}

}  // namespace kivo::models::gemma3
