#include "platform/models/qwen3_text_encoder/qwen3_encoder_config.h"

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/json/bounded_parse.h"
#include "platform/json/integer_fields.h"

namespace kivo::models::qwen3 {

Qwen3EncoderConfig Qwen3EncoderConfig::z_image() { return Qwen3EncoderConfig{}; }

Result<Qwen3EncoderConfig> Qwen3EncoderConfig::from_json(std::string_view text) {
  const nlohmann::json j = kivo::json::parse_bounded_or_discarded(text);
  if (j.is_discarded() || !j.is_object()) return make_error("text encoder config.json is not a JSON object");
  Qwen3EncoderConfig c = z_image();
  try {
    kivo::json::require_int64_fields(j, {"hidden_size", "intermediate_size", "num_hidden_layers", "num_attention_heads",
                                         "num_key_value_heads", "head_dim", "vocab_size"});
    kivo::json::read_present(j, "hidden_size", c.hidden_size);
    kivo::json::read_present(j, "intermediate_size", c.intermediate_size);
    kivo::json::read_present(j, "num_hidden_layers", c.num_hidden_layers);
    kivo::json::read_present(j, "num_attention_heads", c.num_attention_heads);
    kivo::json::read_present(j, "num_key_value_heads", c.num_key_value_heads);
    kivo::json::read_present(j, "head_dim", c.head_dim);
    kivo::json::read_present(j, "rms_norm_eps", c.rms_norm_eps);
    kivo::json::read_present(j, "rope_theta", c.rope_theta);
    kivo::json::read_present(j, "vocab_size", c.vocab_size);
  } catch (const std::exception& error) {
    return make_error(std::string("text encoder config.json: ") + error.what());
  }
  if (c.hidden_size <= 0 || c.intermediate_size <= 0 || c.num_hidden_layers < 2 || c.num_attention_heads <= 0 ||
      c.num_key_value_heads <= 0 || c.num_attention_heads % c.num_key_value_heads != 0 || c.head_dim <= 0 ||
      c.head_dim % 2 != 0 || c.vocab_size <= 0) {
    return make_error("text encoder config.json: sizes out of range");
  }
  return c;
}

}  // namespace kivo::models::qwen3
