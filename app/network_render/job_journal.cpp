#include "app/network_render/job_journal.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/files/atomic_file.h"
#include "platform/json/bounded_parse.h"

namespace kivo_lib::network_render {
namespace {

const char* phase_name(JobJournal::Phase phase) {
  switch (phase) {
    case JobJournal::Phase::Rendering:
      return "rendering";
    case JobJournal::Phase::Uploading:
      return "uploading";
    case JobJournal::Phase::Final:
      return "final";
  }
  return "rendering";
}

std::string journal_path(const std::string& folder) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path + kJournalFileName;
}

}  // namespace

std::string JobJournal::to_json_text() const {
  nlohmann::ordered_json j;
  j["network_render_id"] = network_render_id;
  j["phase"] = phase_name(phase);
  j["output"] = output;
  j["upload_attempts"] = upload_attempts;
  j["final_status"] = final_status;
  j["message"] = message;
  j["step"] = step;
  j["source_folders"] = source_folders;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

kivo::Result<JobJournal> JobJournal::from_json_text(const std::string& text) {
  try {
    auto parsed = kivo::json::parse_bounded(text);
    if (!parsed) return kivo::make_error("the journal cannot be read: " + parsed.error());
    const auto& j = *parsed;
    JobJournal out;
    out.network_render_id = j.at("network_render_id").get<std::string>();
    const std::string phase = j.at("phase").get<std::string>();
    if (phase == "rendering") {
      out.phase = Phase::Rendering;
    } else if (phase == "uploading") {
      out.phase = Phase::Uploading;
    } else if (phase == "final") {
      out.phase = Phase::Final;
    } else {
      return kivo::make_error("unknown journal phase " + phase);
    }
    out.output = j.at("output").get<std::string>();
    out.upload_attempts = j.at("upload_attempts").get<int>();
    out.final_status = j.at("final_status").get<std::string>();
    out.message = j.at("message").get<std::string>();
    out.step = j.at("step").get<int64_t>();
    out.source_folders = j.at("source_folders").get<std::vector<std::string>>();
    if (out.network_render_id.empty()) return kivo::make_error("the journal names no network render");
    return out;
  } catch (const std::exception& e) {
    return kivo::make_error(std::string("the journal cannot be read: ") + e.what());
  }
}

kivo::Result<std::optional<JobJournal>> load_journal(const std::string& folder) {
  std::ifstream in(journal_path(folder), std::ios::binary);
  if (!in) return std::optional<JobJournal>{};
  std::stringstream text;
  text << in.rdbuf();
  auto journal = JobJournal::from_json_text(text.str());
  if (!journal) return kivo::make_error(journal.error());
  return std::optional<JobJournal>{std::move(*journal)};
}

kivo::Status save_journal(const std::string& folder, const JobJournal& journal) {
  return kivo_core::files::write_file_atomic(journal_path(folder), journal.to_json_text(), 0600);
}

void clear_journal(const std::string& folder) { std::remove(journal_path(folder).c_str()); }

}  // namespace kivo_lib::network_render
