#include "app/handlers/worker.h"

#include <cmath>
#include <iostream>

#include "app/handlers/service_answers.h"
#include "app/system/gpu_info.h"
#include "app/system/machine_id.h"
#include "core/network_render/api_config.h"
#include "platform/json/format.h"
#include "service-client/apis/worker_api.h"

namespace kivo_lib::handlers::worker {

namespace apis = kivo_art::apis;
namespace worker_api = kivo_art::apis::worker_api;
namespace system = kivo_lib::system;
using kivo_core::network_render::api_config;

namespace {

std::string optional_debug(const std::optional<std::string>& v) {
  return v ? "Some(" + kivo::json::debug_quoted(*v) + ")" : "None";
}

// The JSON layer's text for a success reply that is not a Worker.
constexpr const char* kUnreadableWorker = "the service's reply is not a readable worker record";

// What the interface shows for a failed request: the client's own words for
// a transport failure, the reply body for a refusal.
template <class T>
std::string failure_text(const apis::Error<T>& error) {
  if (const auto* transport = error.transport()) return transport->message;
  if (error.decode()) return kUnreadableWorker;
  if (const auto* response = error.response()) return response->content;
  return "";
}

std::string quoted_name(const models::Worker& worker) {
  return "\"" + worker.name.value_or(worker.id) + "\"";
}

// The figure the worker cards show as GB, one decimal; none when unknown.
std::optional<float> memory_gb(uint64_t bytes) {
  if (bytes == 0) return std::nullopt;
  return static_cast<float>(std::round(static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0) * 10.0) / 10.0);
}

// Registers this machine (it renders network renders on its processor) as a
// PEER worker. An older worker of this machine is deleted only once the new
// one exists, so a failed registration never leaves the machine without one;
// it lends its cluster and peer settings to the new one when the call names
// none.
kivo::Result<models::Worker> register_this_machine(const apis::Configuration& config,
                                                   const std::optional<std::string>& name,
                                                   const std::optional<std::string>& farm_id,
                                                   const std::optional<models::PeerConfig>& peer_config,
                                                   const std::string& id, const system::GpuInfo& gpu) {
  if (id.empty()) {
    std::cout << "no machine id, no worker registered" << std::endl;
    return kivo::Error{"This machine has no machine id, so it cannot be registered as a worker."};
  }
  std::optional<models::Worker> old;
  auto existing = worker_api::workers_machine_id_get(config, id);
  if (existing.ok()) {
    old = existing.value();
    std::cout << "worker exists for this machine, replaced once the new one is created " << models::debug_string(*old)
              << std::endl;
  } else if (const auto* response = existing.error().response(); response && response->status == 404) {
    std::cout << "no worker for this machine yet" << std::endl;
  } else {
    // Not knowing whether a worker exists, creating one could leave two.
    const std::string text = failure_text(existing.error());
    std::cout << "Err in handler " << kivo::json::debug_quoted(text) << std::endl;
    return kivo::Error{"This machine's worker could not be looked up, so nothing was changed: " + text};
  }

  models::CreateWorker create;
  create.machine_id = id;
  create.name = name;
  create.farm_id = farm_id ? farm_id : (old ? old->farm_id : std::nullopt);
  create.memory = memory_gb(gpu.memory_info.total);
  create.gpu = gpu.name.value_or("CPU");
  create.kind = models::WorkerKind::Peer;
  create.peer_config = peer_config ? peer_config : (old ? old->peer_config : std::nullopt);
  std::cout << "new worker to create " << models::debug_string(create) << std::endl;
  auto created = worker_api::worker_post(config, create);
  if (!created.ok()) {
    const std::string text = failure_text(created.error());
    std::cout << "Err in handler " << kivo::json::debug_quoted(text) << std::endl;
    std::string message = "This machine could not be registered as a worker: " + text;
    if (old) message += " (its worker " + quoted_name(*old) + " was kept)";
    return kivo::Error{message};
  }
  // A service that answered with the old record's id kept one worker: there
  // is nothing to remove.
  if (!old || created->id == old->id) return created.value();

  auto deleted = worker_api::workers_id_delete(config, old->id);
  if (!deleted.ok()) {
    const std::string text = deleted.error().to_string();
    std::cout << "old worker not deleted " << kivo::json::debug_quoted(text) << std::endl;
    return kivo::Error{"This machine is registered as worker " + quoted_name(created.value()) +
                       ", but its previous worker " + quoted_name(*old) + " could not be removed (" + text +
                       "); terminate it on this screen."};
  }
  std::cout << "replaced worker " << old->id << " with " << created->id << std::endl;
  return created.value();
}

}  // namespace

kivo::Result<models::Worker> do_worker_create(const DbHandle& db, const std::optional<std::string>& name,
                                              const std::optional<std::string>& farm_id,
                                              const std::optional<models::WorkerKind>& kind,
                                              const std::optional<models::CloudConfig>& cloud_config,
                                              const std::optional<models::PeerConfig>& peer_config,
                                              const std::function<std::string()>& machine_id,
                                              const std::function<system::GpuInfo()>& gpu) {
  std::cout << "worker create " << optional_debug(name) << " " << optional_debug(farm_id) << std::endl;
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};

  if (kind != models::WorkerKind::Cloud) {
    const std::string id = machine_id ? machine_id() : system::machine_id();
    return register_this_machine(*config, name, farm_id, peer_config, id, gpu ? gpu() : system::this_machine_gpu());
  }

  std::cout << "machine id None " << std::endl;
  models::CreateWorker create;
  create.name = name;
  create.farm_id = farm_id;
  create.gpu = "Mac";
  create.kind = models::WorkerKind::Cloud;
  create.cloud_config = cloud_config;
  std::cout << "new worker to create " << models::debug_string(create) << std::endl;
  auto created = worker_api::worker_post(*config, create);
  if (created.ok()) return created.value();
  const std::string text = failure_text(created.error());
  std::cout << "Err in handler " << kivo::json::debug_quoted(text) << std::endl;
  return kivo::Error{text};
}

kivo::Result<std::string> worker_create(const DbHandle& db, const std::string& name,
                                        const std::optional<std::string>& farm_id,
                                        const std::optional<models::WorkerKind>& kind,
                                        const std::optional<models::CloudConfig>& cloud_config,
                                        const std::optional<models::PeerConfig>& peer_config) {
  auto worker = do_worker_create(db, name, farm_id, kind, cloud_config, peer_config);
  if (!worker) return kivo::Error{worker.error()};
  return models::to_json(*worker);
}

kivo::Result<std::string> worker_delete(const DbHandle& db, const std::string& id) {
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  return answer_null(worker_api::workers_id_delete(*config, id));
}

kivo::Result<std::string> my_workers(const DbHandle& db, const apis::ListQuery& query) {
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  return answer_list(worker_api::workers_get(*config, query));
}

kivo::Result<std::string> worker_get_by_id(const DbHandle& db, const std::string& id) {
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  return answer_record(worker_api::workers_id_get(*config, id));
}

kivo::Result<std::string> worker_update(const DbHandle& db, const std::string& id,
                                        const models::UpdateWorker& new_worker) {
  auto config = api_config(db);
  if (!config) return kivo::Error{config.error()};
  return answer_null(worker_api::workers_id_put(*config, id, new_worker));
}

void register_worker_commands(commands::CommandTable& table) {
  namespace p = commands::param;
  using kivo::json::Text;
  using KindCodec = models::detail::EnumCodec<models::WorkerKind>;
  table.add("worker_create",
            commands::bind_handler(
                [](DbHandle db, std::string name, std::optional<std::string> farm_id,
                   std::optional<models::WorkerKind> kind, std::optional<models::CloudConfig> cloud,
                   std::optional<models::PeerConfig> peer) {
                  return worker_create(db, name, farm_id, kind, cloud, peer);
                },
                p::system_db(), p::arg<Text>("name"), p::optional_arg<Text>("farmId"),
                p::optional_arg<KindCodec>("kind"), param::optional_service_record<models::CloudConfig>("cloudConfig"),
                param::optional_service_record<models::PeerConfig>("peerConfig")));
  table.add("worker_delete", commands::bind_handler([](DbHandle db, std::string id) { return worker_delete(db, id); },
                                                    p::system_db(), p::arg<Text>("id")));
  table.add("my_workers", commands::bind_handler([](DbHandle db, apis::ListQuery q) { return my_workers(db, q); },
                                                 p::system_db(), param::list_query()));
  table.add("worker_get_by_id",
            commands::bind_handler([](DbHandle db, std::string id) { return worker_get_by_id(db, id); },
                                   p::system_db(), p::arg<Text>("id")));
  table.add("worker_update", commands::bind_handler(
                                 [](DbHandle db, std::string id, models::UpdateWorker update) {
                                   return worker_update(db, id, update);
                                 },
                                 p::system_db(), p::arg<Text>("id"),
                                 param::service_record<models::UpdateWorker>("newWorker")));
}

}  // namespace kivo_lib::handlers::worker
