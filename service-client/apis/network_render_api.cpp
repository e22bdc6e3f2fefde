#include "service-client/apis/network_render_api.h"

#include "platform/json/record.h"
#include "service-client/apis/request.h"
#include "service-client/apis/urlencode.h"

namespace kivo_art::apis::network_render_api {

namespace {

using models::NetworkRender;

constexpr std::string_view kNetworkRender = "models::NetworkRender";
constexpr std::string_view kNetworkRenderList = "Vec&lt;models::NetworkRender&gt;";
constexpr std::string_view kStringList = "Vec&lt;String&gt;";

kivo::Result<NetworkRender> read_one(std::string_view text) { return models::from_json_text<NetworkRender>(text); }
kivo::Result<std::vector<NetworkRender>> read_list(std::string_view text) {
  return models::list_from_json_text<NetworkRender>(text);
}
kivo::Result<std::vector<std::string>> read_ids(std::string_view text) {
  return kivo::json::read_text<kivo::json::List<kivo::json::Text>>(text);
}

void add_paging(QueryPairs& q, const std::optional<int32_t>& limit, const std::optional<int32_t>& offset,
                const std::optional<std::string>& sort_field, const std::optional<models::SortDirection>& direction) {
  add_query(q, "limit", limit);
  add_query(q, "offset", offset);
  add_query(q, "sort_field", sort_field);
  if (direction) q.emplace_back("sort_direction", to_string(*direction));
}

}  // namespace

ApiResult<NetworkRender, NetworkRenderPostError> network_render_post(
    const Configuration& config, const models::CreateNetworkRender& create_network_render) {
  OperationRequest r{"POST", "/network-render", {}, true, models::to_json(create_network_render)};
  return call_with_reply<NetworkRender, NetworkRenderPostError>(config, r, kNetworkRender, read_one);
}

ApiResult<std::vector<NetworkRender>, NetworkRendersGetError> network_renders_get(const Configuration& config,
                                                                                  const ListQuery& query) {
  OperationRequest r{"GET", "/network_renders", {}, true, std::nullopt};
  add_list_query(r.query, query, "");
  return call_with_reply<std::vector<NetworkRender>, NetworkRendersGetError>(config, r, kNetworkRenderList,
                                                                              read_list);
}

ApiResult<std::vector<std::string>, NetworkRenderIdsGetError> network_render_ids_get(const Configuration& config,
                                                                                     const IdsQuery& query) {
  OperationRequest r{"GET", "/network_render_ids", {}, true, std::nullopt};
  add_paging(r.query, query.limit, query.offset, query.sort_field, query.sort_direction);
  if (query.searches) {
    for (const std::string& s : *query.searches) r.query.emplace_back("searches", s);
  }
  if (query.search_fields) {
    for (const std::string& s : *query.search_fields) r.query.emplace_back("search_fields", s);
  }
  return call_with_reply<std::vector<std::string>, NetworkRenderIdsGetError>(config, r, kStringList, read_ids);
}

ApiResult<NetworkRender, NetworkRendersIdGetError> network_renders_id_get(const Configuration& config,
                                                                          std::string_view id) {
  OperationRequest r{"GET", "/network_renders/" + urlencode(id), {}, false, std::nullopt};
  return call_with_reply<NetworkRender, NetworkRendersIdGetError>(config, r, kNetworkRender, read_one);
}

ApiResult<NoContent, NetworkRendersIdPutError> network_renders_id_put(
    const Configuration& config, std::string_view id, const models::UpdateNetworkRender& update_network_render) {
  OperationRequest r{"PUT", "/network_renders/" + urlencode(id), {}, true, models::to_json(update_network_render)};
  return call_without_reply<NetworkRendersIdPutError>(config, r);
}

ApiResult<NoContent, NetworkRendersIdDeleteError> network_renders_id_delete(const Configuration& config,
                                                                            std::string_view id) {
  OperationRequest r{"DELETE", "/network_renders/" + urlencode(id), {}, true, std::nullopt};
  return call_without_reply<NetworkRendersIdDeleteError>(config, r);
}

ApiResult<std::vector<NetworkRender>, NetworkRendersReadyGetError> network_renders_ready_get(
    const Configuration& config, std::string_view worker_id, const ListQuery& query) {
  OperationRequest r{"GET", "/network_renders_ready", {}, false, std::nullopt};
  r.query.emplace_back("worker_id", std::string(worker_id));
  add_paging(r.query, query.limit, query.offset, query.sort_field, query.sort_direction);
  add_query(r.query, "_search", query.search);
  add_query(r.query, "_search_field", query.search_field);
  return call_with_reply<std::vector<NetworkRender>, NetworkRendersReadyGetError>(config, r, kNetworkRenderList,
                                                                                   read_list);
}

}  // namespace kivo_art::apis::network_render_api
