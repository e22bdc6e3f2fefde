#include "platform/models/z_image/z_image_config.h"

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/json/bounded_parse.h"
#include "platform/json/integer_fields.h"

namespace kivo::models::z_image {

ZImageConfig ZImageConfig::z_image_turbo() { return ZImageConfig{}; }

Result<ZImageConfig> ZImageConfig::from_json(std::string_view text) {
  const nlohmann::json j = kivo::json::parse_bounded_or_discarded(text);
  if (j.is_discarded() || !j.is_object()) return make_error("transformer config.json is not a JSON object");
  ZImageConfig c = z_image_turbo();
  try {
    kivo::json::require_int64_fields(j, {"all_patch_size", "all_f_patch_size", "in_channels", "dim", "n_layers",
                                         "n_refiner_layers", "n_heads", "n_kv_heads", "cap_feat_dim", "axes_dims",
                                         "axes_lens"});
    kivo::json::read_present(j, "all_patch_size", c.all_patch_size);
    kivo::json::read_present(j, "all_f_patch_size", c.all_f_patch_size);
    kivo::json::read_present(j, "in_channels", c.in_channels);
    kivo::json::read_present(j, "dim", c.dim);
    kivo::json::read_present(j, "n_layers", c.n_layers);
    kivo::json::read_present(j, "n_refiner_layers", c.n_refiner_layers);
    kivo::json::read_present(j, "n_heads", c.n_heads);
    kivo::json::read_present(j, "n_kv_heads", c.n_kv_heads);
    kivo::json::read_present(j, "norm_eps", c.norm_eps);
    kivo::json::read_present(j, "qk_norm", c.qk_norm);
    kivo::json::read_present(j, "cap_feat_dim", c.cap_feat_dim);
    kivo::json::read_present(j, "rope_theta", c.rope_theta);
    kivo::json::read_present(j, "t_scale", c.t_scale);
    kivo::json::read_present(j, "axes_dims", c.axes_dims);
    kivo::json::read_present(j, "axes_lens", c.axes_lens);
  } catch (const std::exception& error) {
    return make_error(std::string("transformer config.json: ") + error.what());
  }
  const auto positive = [](int64_t v) { return v > 0; };
  if (c.all_patch_size.empty() || c.all_f_patch_size.empty() || !positive(c.patch_size()) ||
      !positive(c.f_patch_size()) || !positive(c.in_channels) || !positive(c.n_heads) || !positive(c.dim) ||
      c.dim % c.n_heads != 0 || c.n_layers < 0 || c.n_refiner_layers < 0 || c.axes_dims.size() != 3 ||
      c.axes_lens.size() != 3) {
    return make_error("transformer config.json: sizes out of range");
  }
  for (size_t i = 0; i < 3; ++i) {
    if (c.axes_dims[i] <= 0 || c.axes_dims[i] % 2 != 0 || c.axes_lens[i] <= 0) {
      return make_error("transformer config.json: rotary axes out of range");
    }
  }
  // Summed without overflow: each axis must fit in what the head has left.
  const int64_t head = c.dim / c.n_heads;
  int64_t rotary_width = 0;
  bool fits = true;
  for (size_t i = 0; i < 3 && fits; ++i) {
    fits = c.axes_dims[i] <= head - rotary_width;
    if (fits) rotary_width += c.axes_dims[i];
  }
  if (!fits || rotary_width != head) {
    return make_error("transformer config.json: rotary axes do not add up to the head size");
  }
  return c;
}

}  // namespace kivo::models::z_image
