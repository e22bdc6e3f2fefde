#include "service-client/apis/worker_api.h"

#include "service-client/apis/request.h"
#include "service-client/apis/urlencode.h"

namespace kivo_art::apis::worker_api {

namespace {

using models::Worker;

constexpr std::string_view kWorker = "models::Worker";
constexpr std::string_view kWorkerList = "Vec&lt;models::Worker&gt;";

kivo::Result<Worker> read_worker(std::string_view text) { return models::from_json_text<Worker>(text); }
kivo::Result<std::vector<Worker>> read_workers(std::string_view text) {
  return models::list_from_json_text<Worker>(text);
}

}  // namespace

ApiResult<Worker, WorkerPostError> worker_post(const Configuration& config, const models::CreateWorker& create_worker) {
  OperationRequest r{"POST", "/worker", {}, true, models::to_json(create_worker)};
  return call_with_reply<Worker, WorkerPostError>(config, r, kWorker, read_worker);
}

ApiResult<std::vector<Worker>, WorkersGetError> workers_get(const Configuration& config, const ListQuery& query) {
  OperationRequest r{"GET", "/workers", {}, true, std::nullopt};
  add_list_query(r.query, query, "");
  return call_with_reply<std::vector<Worker>, WorkersGetError>(config, r, kWorkerList, read_workers);
}

ApiResult<Worker, WorkersIdGetError> workers_id_get(const Configuration& config, std::string_view id) {
  OperationRequest r{"GET", "/workers/" + urlencode(id), {}, false, std::nullopt};
  return call_with_reply<Worker, WorkersIdGetError>(config, r, kWorker, read_worker);
}

ApiResult<NoContent, WorkersIdPutError> workers_id_put(const Configuration& config, std::string_view id,
                                                       const models::UpdateWorker& update_worker) {
  OperationRequest r{"PUT", "/workers/" + urlencode(id), {}, true, models::to_json(update_worker)};
  return call_without_reply<WorkersIdPutError>(config, r);
}

ApiResult<NoContent, WorkersIdDeleteError> workers_id_delete(const Configuration& config, std::string_view id) {
  OperationRequest r{"DELETE", "/workers/" + urlencode(id), {}, true, std::nullopt};
  return call_without_reply<WorkersIdDeleteError>(config, r);
}

ApiResult<Worker, WorkersMachineIdGetError> workers_machine_id_get(const Configuration& config,
                                                                   std::string_view machine_id) {
  OperationRequest r{"GET", "/workers_machine/" + urlencode(machine_id), {}, false, std::nullopt};
  return call_with_reply<Worker, WorkersMachineIdGetError>(config, r, kWorker, read_worker);
}

}  // namespace kivo_art::apis::worker_api
