// The worker commands: register a worker (worker_create: a CLOUD worker is
// created on the service; a PEER registration, or one without a kind,
// registers this machine, replacing its older worker only once the new one
// exists), delete, list, read and change the account's workers.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/commands/command_table.h"
#include "app/system/gpu_info.h"
#include "core/db/db.h"
#include "platform/result.h"
#include "service-client/apis/list_query.h"
#include "service-client/models/worker.h"

namespace kivo_lib::handlers::worker {

using kivo_core::db::DbHandle;
namespace models = kivo_art::models;

// The created worker, or an error text. `machine_id` and `gpu` replace this
// machine's id and compute description (tests).
kivo::Result<models::Worker> do_worker_create(const DbHandle& db, const std::optional<std::string>& name,
                                              const std::optional<std::string>& farm_id,
                                              const std::optional<models::WorkerKind>& kind,
                                              const std::optional<models::CloudConfig>& cloud_config,
                                              const std::optional<models::PeerConfig>& peer_config,
                                              const std::function<std::string()>& machine_id = {},
                                              const std::function<kivo_lib::system::GpuInfo()>& gpu = {});

kivo::Result<std::string> worker_create(const DbHandle& db, const std::string& name,
                                        const std::optional<std::string>& farm_id,
                                        const std::optional<models::WorkerKind>& kind,
                                        const std::optional<models::CloudConfig>& cloud_config,
                                        const std::optional<models::PeerConfig>& peer_config);
kivo::Result<std::string> worker_delete(const DbHandle& db, const std::string& id);
kivo::Result<std::string> my_workers(const DbHandle& db, const kivo_art::apis::ListQuery& query);
kivo::Result<std::string> worker_get_by_id(const DbHandle& db, const std::string& id);
kivo::Result<std::string> worker_update(const DbHandle& db, const std::string& id,
                                        const models::UpdateWorker& new_worker);

// worker_create, worker_delete, my_workers, worker_get_by_id, worker_update.
void register_worker_commands(commands::CommandTable& table);

}  // namespace kivo_lib::handlers::worker
