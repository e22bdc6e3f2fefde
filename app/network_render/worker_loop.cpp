#include "app/network_render/worker_loop.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "app/generation/dispatch/run_generate.h"
#include "app/generation/prompt_cleanup.h"
#include "app/generation/safe_file_name.h"
#include "app/network_render/job_check.h"
#include "app/network_render/job_journal.h"
#include "app/network_render/render_file_upload.h"
#include "app/network_render/source_images.h"
#include "app/system/machine_id.h"
#include "core/db/db_system.h"
#include "core/network_render/api_config.h"
#include "platform/json/format.h"
#include "service-client/apis/file_names.h"
#include "service-client/apis/network_render_api.h"
#include "service-client/apis/worker_api.h"

namespace kivo_lib::network_render {

namespace apis = kivo_art::apis;
namespace models = kivo_art::models;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSourceFolderPrefix = "job-";

template <class T>
std::string list_debug(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += models::debug_string(list[i]);
  }
  return out + "]";
}

template <class R>
std::string outcome_debug(const R& result) {
  return result.ok() ? "Ok(())" : "Err(" + result.error().debug_string() + ")";
}

// A 4xx: the service will not take this update, however often it is sent.
template <class E>
bool refused_for_good(const E& error) {
  const auto* response = error.response();
  return response != nullptr && response->status >= 400 && response->status < 500;
}

// A piece of a folder name made from a service id.
std::string id_for_name(const std::string& id) {
  std::string out;
  for (char c : id) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
    out.push_back(safe ? c : '_');
  }
  return out.substr(0, 100);
}

std::string remove_outcome(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  return ec ? "Err(Os { message: " + kivo::json::debug_quoted(ec.message()) + " })" : "Ok(())";
}

}  // namespace

NetworkRenderWorker::NetworkRenderWorker(DbHandle system, kivo::runtime::Runtime& runtime, WorkerLoopOptions options)
    : system_(std::move(system)), runtime_(runtime), options_(std::move(options)) {
  if (!options_.machine_id) options_.machine_id = [] { return kivo_lib::system::machine_id(); };
  if (!options_.gate) options_.gate = &generation::render_gate();
  if (options_.app_dir.empty()) options_.app_dir = kivo_core::db::app_dir();
  if (!options_.render) {
    options_.render = [this](RenderModelV3 record, const std::string& network_render_id) {
      return generation::run_generate(std::move(record), std::nullopt, network_render_id, system_, std::nullopt,
                                      runtime_);
    };
  }
}

std::string NetworkRenderWorker::journal_folder() const { return options_.app_dir + "network-renders"; }

void NetworkRenderWorker::start() {
  std::cout << "Run Network Render\n" << std::flush;
  auto stored = kivo_core::db_system::update_settings_with(system_, [](kivo_core::entities::KivoSettings& s) {
    s.status = "READY";
    return true;
  });
  if (!stored) std::cout << "settings not readable: " << stored.error() << std::endl;
}

void NetworkRenderWorker::back_off() { pass_wait_ = std::min<Duration>(pass_wait_ * 2, kMaxBackoff); }

void NetworkRenderWorker::skip_for_a_while(const std::string& id) {
  auto it = skips_.find(id);
  const Duration wait = it == skips_.end() ? kFirstSkip : std::min<Duration>(it->second.wait * 2, kMaxSkip);
  skips_[id] = Skip{runtime_.clock().now() + wait, wait};
}

bool NetworkRenderWorker::skipped(const std::string& id) const {
  auto it = skips_.find(id);
  return it != skips_.end() && runtime_.clock().now() < it->second.until;
}

bool NetworkRenderWorker::report_error(const apis::Configuration& config, const std::string& id,
                                       const std::string& message) {
  models::UpdateNetworkRender update;
  update.status = models::NetworkRenderStatus::Error;
  update.message = message;
  auto sent = apis::network_render_api::network_renders_id_put(config, id, update);
  if (sent.ok()) {
    skips_.erase(id);
    return true;
  }
  std::cout << "error not delivered for " << kivo::json::debug_quoted(id) << " " << sent.error().debug_string()
            << std::endl;
  skip_for_a_while(id);
  return false;
}

void NetworkRenderWorker::remove_folders(const std::vector<std::string>& folders) const {
  for (const std::string& folder : folders) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
}

// Source folders of a job that ended without a journal entry (a stop
// between the download and the claim).
void NetworkRenderWorker::remove_stray_source_folders() const {
  std::error_code ec;
  std::vector<std::string> stray;
  for (const auto& entry : fs::directory_iterator(options_.app_dir + "network-img2img", ec)) {
    if (entry.is_directory(ec) && entry.path().filename().string().starts_with(kSourceFolderPrefix)) {
      stray.push_back(entry.path().string());
    }
  }
  remove_folders(stray);
}

bool NetworkRenderWorker::settle_journal(const apis::Configuration& config) {
  const std::string folder = journal_folder();
  auto loaded = load_journal(folder);
  if (!loaded) {
    std::cout << "dropping the unreadable job journal: " << loaded.error() << std::endl;
    clear_journal(folder);
    return true;
  }
  if (!*loaded) {
    remove_stray_source_folders();
    return true;
  }
  JobJournal job = std::move(**loaded);
  for (;;) {
    switch (job.phase) {
      case JobJournal::Phase::Rendering:
        // Found at the start of a pass: the process ended inside the render.
        job.phase = JobJournal::Phase::Final;
        job.final_status = "ERROR";
        job.message = kStoppedWhileRendering;
        break;
      case JobJournal::Phase::Uploading: {
        const UploadOutcome outcome = upload_render_file(system_, job.network_render_id, job.output);
        if (outcome.kind == UploadOutcome::Kind::Done) {
          job.phase = JobJournal::Phase::Final;
          job.final_status = "FINISHED";
          break;
        }
        ++job.upload_attempts;
        if (outcome.kind == UploadOutcome::Kind::Retry && job.upload_attempts < kUploadAttempts) {
          std::cout << "upload of " << kivo::json::debug_quoted(job.output) << " failed (attempt "
                    << job.upload_attempts << " of " << kUploadAttempts << "): " << outcome.error << std::endl;
          (void)save_journal(folder, job);
          return false;
        }
        std::cout << "error uploading file " << outcome.error << std::endl;
        job.phase = JobJournal::Phase::Final;
        job.final_status = "ERROR";
        job.message = outcome.kind == UploadOutcome::Kind::Retry
                          ? "upload failed after " + std::to_string(kUploadAttempts) + " attempts: " + outcome.error
                          : "upload failed: " + outcome.error;
        break;
      }
      case JobJournal::Phase::Final: {
        models::UpdateNetworkRender update;
        const bool finished = job.final_status == "FINISHED";
        if (finished) {
          update.status = models::NetworkRenderStatus::Finished;
          update.step = job.step;
        } else {
          update.status = models::NetworkRenderStatus::Error;
          update.message = job.message;
        }
        auto sent = apis::network_render_api::network_renders_id_put(config, job.network_render_id, update);
        if (!sent.ok() && !refused_for_good(sent.error())) {
          std::cout << "final status of " << kivo::json::debug_quoted(job.network_render_id) << " not delivered "
                    << sent.error().debug_string() << std::endl;
          (void)save_journal(folder, job);
          return false;
        }
        if (!sent.ok()) {
          std::cout << "the service refused the final status of " << kivo::json::debug_quoted(job.network_render_id)
                    << " " << sent.error().debug_string() << std::endl;
        }
        // The output goes only once the service holds the finished state.
        if (sent.ok() && finished && !job.output.empty()) {
          std::cout << "remove file " << remove_outcome(job.output) << std::endl;
          last_job_finished_ = true;
        }
        remove_folders(job.source_folders);
        clear_journal(folder);
        return true;
      }
    }
    if (!save_journal(folder, job)) std::cout << "job journal not written" << std::endl;
  }
}

PassEnd NetworkRenderWorker::run_pass() {
  if (!runtime_.sleep_for(pass_wait_)) return PassEnd::Stopped;
  auto settings = kivo_core::db_system::get_kivo_settings(system_);
  // No account: every request would be refused, so none is sent.
  if (!settings || settings->rerorez_settings.api_key.empty()) return PassEnd::LoggedOut;
  auto config = kivo_core::network_render::api_config(system_);
  if (!config) return PassEnd::LoggedOut;
  if (!settle_journal(*config)) {
    back_off();
    return PassEnd::Pending;
  }
  return pass_body(*config);
}

PassEnd NetworkRenderWorker::pass_body(const apis::Configuration& config) {
  // An empty search would match every worker that has no machine id.
  const std::string machine = options_.machine_id();
  if (machine.empty()) return PassEnd::LoggedOut;

  apis::ListQuery lookup;
  lookup.limit = 1;
  lookup.sort_field = "updated_at";
  lookup.sort_direction = models::SortDirection::Desc;
  lookup.search = machine;
  lookup.search_field = "machine_id";
  auto workers = apis::worker_api::workers_get(config, lookup);
  if (!workers.ok()) {
    std::cout << "no workers err " << workers.error().debug_string() << std::endl;
    back_off();
    return PassEnd::LookupFailed;
  }
  pass_wait_ = kPassWait;
  if (workers->empty()) return PassEnd::NoWorker;
  const models::Worker worker = workers->front();

  // Only the two switches change, in one transaction with the read, so no
  // other writer's change is lost.
  auto mirrored = kivo_core::db_system::update_settings_with(system_, [&](kivo_core::entities::KivoSettings& s) {
    if (worker.status == models::WorkerStatus::Active || worker.status == models::WorkerStatus::Working) {
      s.serve_render_worker = true;
    } else if (worker.status == models::WorkerStatus::Inactive) {
      s.serve_render_worker = false;
    }
    if (worker.status_comfy == models::ComfyStatus::Active) {
      s.serve_nr_comfy = true;
    } else if (worker.status_comfy == models::ComfyStatus::Inactive) {
      s.serve_nr_comfy = false;
    }
    return true;
  });
  if (!mirrored) {
    std::cout << "settings not readable: " << mirrored.error() << std::endl;
    return PassEnd::LoggedOut;
  }
  const bool serve_render = mirrored->serve_render_worker;
  const bool serve_comfy = mirrored->serve_nr_comfy;

  models::UpdateWorker write_back;
  if (!serve_render) {
    write_back.status = models::WorkerStatus::Inactive;
  } else if (worker.status != models::WorkerStatus::Assigned) {
    write_back.status = models::WorkerStatus::Active;
  }
  write_back.status_comfy = serve_comfy ? models::ComfyStatus::Active : models::ComfyStatus::Inactive;
  (void)apis::worker_api::workers_id_put(config, worker.id, write_back);

  if (!serve_render && !serve_comfy) return PassEnd::NotServing;
  // One engine run at a time: no work is asked for while a local render runs.
  if (options_.gate->busy() || options_.gate->is_closed()) return PassEnd::Busy;

  apis::ListQuery ready_query;
  ready_query.sort_field = "created_at";
  ready_query.sort_direction = models::SortDirection::Asc;
  auto ready = apis::network_render_api::network_renders_ready_get(config, worker.id, ready_query);
  if (!ready.ok()) {
    std::cout << "error getting ready network renders " << ready.error().debug_string() << std::endl;
    back_off();
    return PassEnd::ListFailed;
  }
  const models::NetworkRender* job = nullptr;
  for (const auto& candidate : *ready) {
    if (!skipped(candidate.id)) {
      job = &candidate;
      break;
    }
  }
  if (job == nullptr) {
    if (!runtime_.sleep_for(kEmptyListWait)) return PassEnd::Stopped;
    return PassEnd::NoJob;
  }
  std::cout << "nrs " << list_debug(*ready) << std::endl;
  return run_job(config, worker.id, *job);
}

PassEnd NetworkRenderWorker::run_job(const apis::Configuration& config, const std::string& worker_id,
                                     const models::NetworkRender& job) {
  const std::string& id = job.id;

  // Checked before the claim: a job that cannot run is answered at once.
  auto record = job_render_record(job.render);
  kivo::Status checked = record ? check_job_record(*record) : kivo::Status(kivo::make_error(record.error()));
  if (!checked) {
    std::cout << "network render " << kivo::json::debug_quoted(id) << " cannot be rendered: " << checked.error()
              << std::endl;
    (void)report_error(config, id, checked.error());
    return PassEnd::JobRefused;
  }

  auto pass = options_.gate->try_enter();
  if (!pass) return PassEnd::Busy;

  auto claim_config = kivo_core::network_render::api_config(system_);
  if (!claim_config) return PassEnd::LoggedOut;
  std::cout << "* Network Set to render: " << models::debug_string(job.render) << "\n" << std::endl;
  models::UpdateWorker working;
  working.status = models::WorkerStatus::Working;
  (void)apis::worker_api::workers_id_put(*claim_config, worker_id, working);

  // Sources: a folder per job and slot, removed when the job ends.
  std::vector<std::string> folders;
  struct SourceSlotInfo {
    SourceSlot slot;
    std::optional<std::string>* field;
    const char* failure;
    const char* number;
  };
  const SourceSlotInfo slots[] = {{SourceSlot::First, &record->img2img, "Couldn't get img2img ", "1"},
                                  {SourceSlot::Second, &record->img2img2, "Couldn't get img2img2 ", "2"}};
  for (const SourceSlotInfo& source : slots) {
    if (!*source.field || (*source.field)->empty()) continue;
    std::string path = **source.field;
    std::replace(path.begin(), path.end(), '\\', '/');
    std::cout << "path buf " << kivo::json::debug_quoted(path) << std::endl;
    const std::string folder =
        options_.app_dir + "network-img2img/" + kSourceFolderPrefix + id_for_name(id) + "-" + source.number;
    folders.push_back(folder);
    auto fetched = api_get_network_render_image_source(id, folder, system_, source.slot);
    if (!fetched) {
      const std::string message = source.failure + kivo::json::debug_quoted(fetched.error());
      std::cout << message << std::endl;
      const auto wall = runtime_.clock().wall_now().time_since_epoch();
      const int64_t now_secs = std::chrono::duration_cast<std::chrono::seconds>(wall).count();
      if (now_secs - job.updated_at / 1000 > kSourceGraceSeconds) (void)report_error(*claim_config, id, message);
      remove_folders(folders);
      return PassEnd::SourceFailed;
    }
    std::cout << "filename " << kivo::json::debug_quoted(fetched->file_name) << std::endl;
    // The record points at the file actually written.
    *source.field = fetched->path;
  }

  // The journal comes first: a worker stopped at any point from here on
  // answers the job on its next start instead of leaving it RENDERING.
  JobJournal journal;
  journal.network_render_id = id;
  journal.phase = JobJournal::Phase::Rendering;
  journal.source_folders = folders;
  if (!save_journal(journal_folder(), journal)) {
    std::cout << "job journal not written" << std::endl;
    remove_folders(folders);
    return PassEnd::ClaimFailed;
  }

  models::UpdateNetworkRender rendering;
  rendering.status = models::NetworkRenderStatus::Rendering;
  auto claimed = apis::network_render_api::network_renders_id_put(*claim_config, id, rendering);
  std::cout << "updated nr for rendering " << kivo::json::debug_quoted(id) << " " << outcome_debug(claimed)
            << std::endl;
  if (!claimed.ok()) {
    clear_journal(journal_folder());
    remove_folders(folders);
    skip_for_a_while(id);
    return PassEnd::ClaimFailed;
  }
  skips_.erase(id);

  const std::string prompt = generation::sanitize_prompt(job.render.pos, job.render.pipeline);
  const std::string file_name = generation::generate_filename(prompt, job.render.pipeline);
  record->pos = prompt;
  record->filename = options_.app_dir + "network-renders/" + file_name;
  const uint64_t steps = record->steps.value_or(0);

  auto rendered = options_.render(std::move(*record), id);
  pass.reset();
  if (rendered.ok()) {
    journal.phase = JobJournal::Phase::Uploading;
    journal.output = *rendered;
    journal.step = static_cast<int64_t>(steps);
  } else {
    std::cout << "error generating " << rendered.error() << std::endl;
    journal.phase = JobJournal::Phase::Final;
    journal.final_status = "ERROR";
    journal.message = rendered.error();
  }
  if (!save_journal(journal_folder(), journal)) std::cout << "job journal not written" << std::endl;

  last_job_finished_ = false;
  if (!settle_journal(*claim_config)) {
    back_off();
    return PassEnd::Rendered;
  }
  if (last_job_finished_ && !runtime_.sleep_for(kFinishedWait)) return PassEnd::Stopped;
  return PassEnd::Rendered;
}

void run_network_render(DbHandle system, kivo::runtime::Runtime& runtime) {
  NetworkRenderWorker worker(std::move(system), runtime);
  worker.start();
  while (worker.run_pass() != PassEnd::Stopped) {
  }
}

}  // namespace kivo_lib::network_render
