#include "app/network_render/retrieval_loop.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "app/network_render/retrieved_files.h"
#include "app/network_render/source_images.h"
#include "core/db/db_queue.h"
#include "core/db/db_system.h"
#include "core/files/files.h"
#include "core/network_render/api_config.h"
#include "platform/json/format.h"
#include "service-client/apis/file_names.h"
#include "service-client/apis/file_transfer.h"
#include "service-client/apis/network_render_api.h"

namespace kivo_lib::network_render {

namespace apis = kivo_art::apis;
namespace models = kivo_art::models;
namespace fs = std::filesystem;

namespace {

constexpr kivo::runtime::Clock::Duration kMaxRetrievalWait = std::chrono::seconds(60);

// An entry goes into the address as the service gave it; only bytes that
// cannot stand in an address path (blanks, controls, '?', '#', non-ASCII)
// are percent-encoded, and "." or ".." segments are refused.
std::optional<std::string> entry_path(const std::string& entry) {
  if (entry.empty()) return std::nullopt;
  size_t start = 0;
  while (start <= entry.size()) {
    const size_t end = entry.find('/', start);
    const std::string segment = entry.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : entry) {
    if (c <= 0x20 || c >= 0x7f || c == '?' || c == '#' || c == '\\') {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Fetches one source into the staging folder and places it in "img2img".
kivo::Result<std::string> restore_source(const models::NetworkRender& nr, const DbHandle& system_db,
                                         const std::string& app_dir, SourceSlot slot) {
  StagingFolder staging(app_dir);
  if (staging.path().empty()) return kivo::make_error("cannot create a download folder in temp");
  auto fetched = api_get_network_render_image_source(nr.id, staging.path(), system_db, slot);
  if (!fetched) return kivo::make_error(fetched.error());
  return place_retrieved_file(fetched->path, app_dir + "img2img", fetched->file_name, std::nullopt);
}

}  // namespace

kivo::Status api_get_network_render_finished(const models::NetworkRender& nr, const DbHandle& system_db,
                                             const std::string& app_dir) {
  auto config = kivo_core::network_render::api_config(system_db);
  if (!config) return kivo::make_error(config.error());
  if (!nr.render_files) return kivo::make_error("no render files");
  for (const std::string& entry : *nr.render_files) {
    const auto path = entry_path(entry);
    if (!path) return kivo::make_error("unusable render file entry " + kivo::json::debug_quoted(entry));
    StagingFolder staging(app_dir);
    if (staging.path().empty()) return kivo::make_error("cannot create a download folder in temp");
    namespace transfer = apis::file_transfer;
    auto downloaded = transfer::download_file(*config, "/network_renders_file/" + *path, staging.path(),
                                              transfer::limits_for(transfer::FileKind::RenderOutput));
    if (!downloaded.ok()) return kivo::make_error(download_error_text(downloaded.error()));

    auto loaded = kivo_core::files::load_metadata(downloaded->path);
    if (!loaded) {
      std::cout << "downloading nr got png error loading metadata " << loaded.error() << std::endl;
      return kivo::make_error(loaded.error());
    }
    if (!*loaded) {
      // A file without a render record is not one of ours: it is not kept.
      std::cout << "png error" << std::endl;
      return kivo::make_error("json render conversion failure");
    }
    auto record = std::move(**loaded);
    auto placed = place_retrieved_file(downloaded->path, app_dir + "renders", downloaded->file_name, record.id);
    if (!placed) {
      std::cout << "cant write file" << std::endl;
      return kivo::make_error(placed.error());
    }
    const std::string file_path = *placed;

    bool changed = false;
    if (record.img2img && !record.img2img->empty()) {
      auto source = restore_source(nr, system_db, app_dir, SourceSlot::First);
      if (!source) {
        std::cout << "error getting img2img " << source.error() << std::endl;
        return kivo::make_error(source.error());
      }
      std::cout << "got img2img download for render" << std::endl;
      std::cout << "new_file_path " << kivo::json::debug_quoted(*source) << std::endl;
      record.img2img = *source;
      changed = true;
      std::cout << "updating img2img source on network image download path=" << kivo::json::debug_quoted(*source)
                << " for render " << kivo::json::debug_quoted(file_path) << std::endl;
    }
    if (record.img2img2 && !record.img2img2->empty()) {
      // A second source that cannot be fetched leaves the record as it was.
      auto source = restore_source(nr, system_db, app_dir, SourceSlot::Second);
      if (source) {
        record.img2img2 = *source;
        changed = true;
      }
    }
    if (changed) kivo_core::files::save_metadata(file_path, record);
  }
  return kivo::Status::success();
}

NetworkRenderRetrieval::NetworkRenderRetrieval(DbHandle system, DbHandle queue, kivo::runtime::Runtime& runtime,
                                               std::string app_dir)
    : system_(std::move(system)), queue_(std::move(queue)), runtime_(runtime), app_dir_(std::move(app_dir)) {
  if (app_dir_.empty()) app_dir_ = kivo_core::db::app_dir();
}

void NetworkRenderRetrieval::skip_for_a_while(const std::string& id) {
  auto it = skips_.find(id);
  const auto wait = it == skips_.end() ? kRetrievalWait : std::min(it->second.wait * 2, kMaxRetrievalWait);
  skips_[id] = Skip{runtime_.clock().now() + wait, wait};
}

bool NetworkRenderRetrieval::skipped(const std::string& id) const {
  auto it = skips_.find(id);
  return it != skips_.end() && runtime_.clock().now() < it->second.until;
}

CycleEnd NetworkRenderRetrieval::run_cycle() {
  if (!runtime_.sleep_for(wait_)) return CycleEnd::Stopped;
  auto settings = kivo_core::db_system::get_kivo_settings(system_);
  if (!settings || settings->auto_download_images != true) return CycleEnd::Off;
  // No account: every list would be refused, so none is asked for.
  if (settings->rerorez_settings.api_key.empty()) return CycleEnd::Off;
  auto config = kivo_core::network_render::api_config(system_);
  if (!config) return CycleEnd::Off;

  apis::ListQuery finished_query;
  finished_query.search = "FINISHED";
  finished_query.search_field = "status";
  auto finished = apis::network_render_api::network_renders_get(*config, finished_query);
  if (!finished.ok()) {
    std::cout << "error " << finished.error().to_string() << std::endl;
    wait_ = std::min(wait_ * 2, kMaxRetrievalWait);
    return CycleEnd::ListFailed;
  }
  wait_ = kRetrievalWait;
  for (const models::NetworkRender& nr : *finished) {
    if (skipped(nr.id)) continue;
    auto got = api_get_network_render_finished(nr, system_, app_dir_);
    if (!got) {
      std::cout << "network render " << kivo::json::debug_quoted(nr.id) << " not downloaded: " << got.error()
                << std::endl;
      skip_for_a_while(nr.id);
      continue;
    }
    skips_.erase(nr.id);
    if (kivo_core::db_queue::get_render(queue_, nr.id).ok()) {
      auto deleted = kivo_core::db_queue::delete_render(queue_, nr.id);
      std::cout << "deleted local queue "
                << (deleted.ok() ? std::string("Ok(())") : "Err(" + kivo::json::debug_quoted(deleted.error()) + ")")
                << std::endl;
    }
    models::UpdateNetworkRender downloaded;
    downloaded.status = models::NetworkRenderStatus::Downloaded;
    (void)apis::network_render_api::network_renders_id_put(*config, nr.id, downloaded);
  }

  apis::ListQuery rendering_query;
  rendering_query.search = "RENDERING";
  rendering_query.search_field = "status";
  auto rendering = apis::network_render_api::network_renders_get(*config, rendering_query);
  if (!rendering.ok()) {
    std::cout << "error " << rendering.error().to_string() << std::endl;
    return CycleEnd::ListFailed;
  }
  for (const models::NetworkRender& nr : *rendering) {
    std::cout << "Check for still rendering for previews " << models::debug_string(nr) << std::endl;
    const bool also_finished = std::any_of(finished->begin(), finished->end(),
                                           [&](const models::NetworkRender& f) { return f.id == nr.id; });
    if (also_finished) continue;
    (void)api_get_network_render_finished(nr, system_, app_dir_);
  }
  return CycleEnd::Done;
}

void run_retrieve_network_renders(DbHandle system, DbHandle queue, kivo::runtime::Runtime& runtime) {
  NetworkRenderRetrieval retrieval(std::move(system), std::move(queue), runtime);
  while (retrieval.run_cycle() != CycleEnd::Stopped) {
  }
}

}  // namespace kivo_lib::network_render
