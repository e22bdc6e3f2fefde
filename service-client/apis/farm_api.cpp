#include "service-client/apis/farm_api.h"

#include "service-client/apis/request.h"
#include "service-client/apis/urlencode.h"

namespace kivo_art::apis::farm_api {

namespace {

using models::Farm;

constexpr std::string_view kFarm = "models::Farm";
constexpr std::string_view kFarmList = "Vec&lt;models::Farm&gt;";

kivo::Result<Farm> read_farm(std::string_view text) { return models::from_json_text<Farm>(text); }
kivo::Result<std::vector<Farm>> read_farms(std::string_view text) { return models::list_from_json_text<Farm>(text); }

}  // namespace

ApiResult<Farm, FarmPostError> farm_post(const Configuration& config, const models::CreateFarm& create_farm) {
  OperationRequest r{"POST", "/farm", {}, true, models::to_json(create_farm)};
  return call_with_reply<Farm, FarmPostError>(config, r, kFarm, read_farm);
}

ApiResult<std::vector<Farm>, FarmsGetError> farms_get(const Configuration& config, const ListQuery& query) {
  OperationRequest r{"GET", "/farms", {}, true, std::nullopt};
  add_list_query(r.query, query, "_");
  return call_with_reply<std::vector<Farm>, FarmsGetError>(config, r, kFarmList, read_farms);
}

ApiResult<Farm, FarmsIdGetError> farms_id_get(const Configuration& config, std::string_view id) {
  OperationRequest r{"GET", "/farms/" + urlencode(id), {}, false, std::nullopt};
  return call_with_reply<Farm, FarmsIdGetError>(config, r, kFarm, read_farm);
}

ApiResult<NoContent, FarmsIdPutError> farms_id_put(const Configuration& config, std::string_view id,
                                                   const models::UpdateFarm& update_farm) {
  OperationRequest r{"PUT", "/farms/" + urlencode(id), {}, true, models::to_json(update_farm)};
  return call_without_reply<FarmsIdPutError>(config, r);
}

ApiResult<NoContent, FarmsIdDeleteError> farms_id_delete(const Configuration& config, std::string_view id) {
  OperationRequest r{"DELETE", "/farms/" + urlencode(id), {}, true, std::nullopt};
  return call_without_reply<FarmsIdDeleteError>(config, r);
}

ApiResult<NoContent, FarmUserPostError> farm_user_post(const Configuration& config,
                                                       const models::CreateFarmUser& create_farm_user) {
  OperationRequest r{"POST", "/farm-user", {}, true, models::to_json(create_farm_user)};
  return call_without_reply<FarmUserPostError>(config, r);
}

ApiResult<NoContent, FarmUserUpdatePostError> farm_user_update_post(
    const Configuration& config, const models::UpdateFarmAccess& update_farm_access) {
  OperationRequest r{"POST", "/farm-user-update", {}, true, models::to_json(update_farm_access)};
  return call_without_reply<FarmUserUpdatePostError>(config, r);
}

}  // namespace kivo_art::apis::farm_api
