// The network-render commands: create a network render on the service and
// upload its image-to-image sources (a source that cannot be read, or that
// lies outside the page's file scope, refuses the command before anything is
// sent; a failed upload removes the network render again), and read, list,
// update and delete the account's network renders.
#pragma once

#include <string>

#include "app/commands/command_table.h"
#include "core/db/db.h"
#include "platform/result.h"
#include "service-client/apis/configuration.h"
#include "service-client/apis/file_transfer.h"
#include "service-client/apis/list_query.h"
#include "service-client/models/network_render.h"

namespace kivo_lib::handlers::network_render {

using kivo_core::db::DbHandle;
namespace models = kivo_art::models;

// Sends one source file; the error text of a failed or refused upload.
kivo::Status upload_network_render_image(const kivo_art::apis::Configuration& config,
                                         kivo_art::apis::file_transfer::SourceSlot slot,
                                         const std::string& network_render_id, const std::string& path);

// A source must be in the page's file scope too (the app folder and the
// files the user picked; without a bridge, the app folder).
kivo::Result<std::string> network_render_create(const DbHandle& db, const models::CreateNetworkRender& input,
                                                const commands::FileScope& scope = commands::FileScope());
kivo::Result<std::string> network_render_get_by_id(const DbHandle& db, const std::string& id);
kivo::Result<std::string> network_render_get_all(const DbHandle& db, const kivo_art::apis::ListQuery& query);
kivo::Result<std::string> network_render_get_all_ids(const DbHandle& db, const kivo_art::apis::IdsQuery& query);
kivo::Result<std::string> network_render_update(const DbHandle& db, const std::string& id,
                                                const models::UpdateNetworkRender& input);
kivo::Result<std::string> network_render_delete(const DbHandle& db, const std::string& id);

// network_render_create, network_render_update, network_render_get_by_id,
// network_render_get_all, network_render_get_all_ids, network_render_delete.
void register_network_render_commands(commands::CommandTable& table);

}  // namespace kivo_lib::handlers::network_render
