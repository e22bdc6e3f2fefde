// The anonymous client of the hub's model-listing API and the command
// hf_list_models. One client per search; no token or other credential is
// sent.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/huggingface/search_records.h"
#include "platform/hub/http_session.h"
#include "platform/result.h"

namespace kivo_lib::huggingface {

struct HuggingFaceError {
  enum class Kind { Http, Parse, Api };
  Kind kind = Kind::Http;
  std::string detail;

  // "HTTP error: {}", "Parse error: {}" or "API error: {}".
  std::string text() const;
};

using ListModelsResult = std::variant<std::vector<ModelListInfo>, HuggingFaceError>;

// application/x-www-form-urlencoded: letters, digits, '*', '-', '.', '_'
// kept, a blank as '+', other bytes as %XX (upper case).
std::string form_encode(std::string_view text);

class HuggingFaceClient {
 public:
  // The base address from HF_ENDPOINT (default: the public hub), offline
  // under HF_HUB_OFFLINE.
  HuggingFaceClient();
  // An offline client sends nothing: every search fails with the hub
  // requester's offline refusal.
  HuggingFaceClient(std::string base_url, kivo::hub::HttpOptions http, bool offline);

  const std::string& base_url() const { return base_url_; }

  // "{base}/api/models" with the present params as its query (no '?' when
  // none); the hub's records in the order received.
  ListModelsResult list_models(const std::optional<ModelsListParams>& params) const;

  // The address list_models requests.
  std::string list_models_url(const std::optional<ModelsListParams>& params) const;

 private:
  std::string base_url_;
  kivo::hub::HttpOptions http_;
  bool offline_;
};

// Command hf_list_models: the JSON array of ModelListInfo, or the error text.
kivo::Result<nlohmann::ordered_json> hf_list_models(const ModelsListParams& params);

}  // namespace kivo_lib::huggingface
