#include "platform/models/gemma3/gemma3_model.h"

#include "platform/models/gemma3/gemma3_config.h"

namespace kivo::models::gemma3 {

Result<kivo::llm::GgufDecoder> load(const std::filesystem::path& path, size_t threads) {
  return kivo::llm::load_gguf_decoder(path, "gemma3", kivo::llm::DecoderFamily::Gemma3, threads, read_own_config);
}

}  // namespace kivo::models::gemma3
