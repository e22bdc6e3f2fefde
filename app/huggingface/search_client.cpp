#include "app/huggingface/search_client.h"

#include "platform/hub/hub_env.h"
#include "platform/hub/hub_request.h"

namespace kivo_lib::huggingface {

std::string HuggingFaceError::text() const {
  switch (kind) {
    case Kind::Http:
      return "HTTP error: " + detail;
    case Kind::Parse:
      return "Parse error: " + detail;
    case Kind::Api:
      return "API error: " + detail;
  }
  return detail;
}

std::string form_encode(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

HuggingFaceClient::HuggingFaceClient()
    : HuggingFaceClient(kivo::hub::hub_endpoint(), kivo::hub::HttpOptions(), kivo::hub::hub_offline()) {}

HuggingFaceClient::HuggingFaceClient(std::string base_url, kivo::hub::HttpOptions http, bool offline)
    : base_url_(std::move(base_url)), http_(std::move(http)), offline_(offline) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::string HuggingFaceClient::list_models_url(const std::optional<ModelsListParams>& params) const {
  std::string url = base_url_ + "/api/models";
  if (!params) return url;
  std::string query;
  for (const auto& [key, value] : params->query_pairs()) {
    if (!query.empty()) query += "&";
    query += form_encode(key) + "=" + form_encode(value);
  }
  if (!query.empty()) url += "?" + query;
  return url;
}

ListModelsResult HuggingFaceClient::list_models(const std::optional<ModelsListParams>& params) const {
  using Kind = HuggingFaceError::Kind;
  // No token: the search is anonymous, so the requester gets none.
  kivo::hub::HubRequester requester(base_url_, std::nullopt, http_, offline_);
  kivo::hub::HttpSession session(http_);
  std::string body;
  bool too_large = false;
  constexpr size_t kMaxBody = 256u << 20;
  auto head = [](const kivo::hub::HttpResponse& r) {
    // An error status is answered without reading the body.
    return r.status >= 200 && r.status < 300 ? kivo::hub::HeadAction::kReceive : kivo::hub::HeadAction::kStop;
  };
  auto sink = [&](const char* data, size_t n) {
    if (body.size() + n > kMaxBody) {
      too_large = true;
      return false;
    }
    body.append(data, n);
    return true;
  };
  auto response = requester.get(session, list_models_url(params), {}, kivo::hub::RedirectMode::kAny, head, sink, true);
  if (too_large) return HuggingFaceError{Kind::Http, "response body larger than 256 MiB"};
  if (!response) return HuggingFaceError{Kind::Http, response.error()};
  if (response->status < 200 || response->status >= 300)
    return HuggingFaceError{Kind::Api, "API request failed with status: " + kivo::hub::status_text(response->status)};
  auto list = parse_model_list(body);
  if (!list) return HuggingFaceError{Kind::Http, "error decoding response body: " + list.error()};
  return std::move(list).value();
}

kivo::Result<nlohmann::ordered_json> hf_list_models(const ModelsListParams& params) {
  HuggingFaceClient client;
  auto result = client.list_models(params);
  if (auto* error = std::get_if<HuggingFaceError>(&result)) return kivo::make_error(error->text());
  return to_json(std::get<std::vector<ModelListInfo>>(result));
}

}  // namespace kivo_lib::huggingface
