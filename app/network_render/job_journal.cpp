#include "app/network_render/job_journal.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/files/atomic_file.h"
#include "platform/files/regular_file.h"
#include "platform/json/bounded_parse.h"

namespace kivo_lib::network_render {
namespace {

// A journal holds one job: far less than this.
constexpr off_t kMaxJournalBytes = 1 << 20;

// An integer within [lowest, highest]; a fraction, or a number past the
// range, is not one the writer wrote.
int64_t integer_at(const nlohmann::json& j, const char* key, int64_t lowest, int64_t highest) {
  const nlohmann::json& node = j.at(key);
  if (node.is_number_unsigned() && node.get<uint64_t>() <= static_cast<uint64_t>(highest)) {
    return static_cast<int64_t>(node.get<uint64_t>());
  }
  if (node.is_number_integer() && !node.is_number_unsigned() && node.get<int64_t>() >= lowest &&
      node.get<int64_t>() <= highest) {
    return node.get<int64_t>();
  }
  throw std::runtime_error(std::string(key) + " is not a whole number within its range");
}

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
    // The worker counts on from here.
    out.upload_attempts = static_cast<int>(integer_at(j, "upload_attempts", 0, INT_MAX - 1));
    out.final_status = j.at("final_status").get<std::string>();
    out.message = j.at("message").get<std::string>();
    out.step = integer_at(j, "step", INT64_MIN, INT64_MAX);
    out.source_folders = j.at("source_folders").get<std::vector<std::string>>();
    if (out.network_render_id.empty()) return kivo::make_error("the journal names no network render");
    return out;
  } catch (const std::exception& e) {
    return kivo::make_error(std::string("the journal cannot be read: ") + e.what());
  }
}

kivo::Result<std::optional<JobJournal>> load_journal(const std::string& folder) {
  const std::string path = journal_path(folder);
  // Opened without blocking: a pipe at the name would hold the worker.
  const auto opened = kivo::files::open_regular_file(path);
  if (opened.wrong_kind) {
    return kivo::make_error("the journal cannot be read: " + kivo::files::not_regular_file_text(path));
  }
  if (!opened.ok()) return std::optional<JobJournal>{};
  if (opened.info.st_size > kMaxJournalBytes) {
    ::close(opened.fd);
    return kivo::make_error("the journal is larger than 1 MiB: " + path);
  }
  std::string text(static_cast<size_t>(opened.info.st_size), '\0');
  size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n = ::read(opened.fd, text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(opened.fd);
  text.resize(filled);
  auto journal = JobJournal::from_json_text(text);
  if (!journal) return kivo::make_error(journal.error());
  return std::optional<JobJournal>{std::move(*journal)};
}

kivo::Status save_journal(const std::string& folder, const JobJournal& journal) {
  return kivo_core::files::write_file_atomic(journal_path(folder), journal.to_json_text(), 0600);
}

void clear_journal(const std::string& folder) { std::remove(journal_path(folder).c_str()); }

}  // namespace kivo_lib::network_render
