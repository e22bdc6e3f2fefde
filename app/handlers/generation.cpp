#include "app/handlers/generation.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <set>

#include "app/generation/prompt_cleanup.h"
#include "app/queue/queue_wake.h"
#include "core/db/db_queue.h"
#include "platform/json/format.h"

namespace kivo_lib::handlers::generation {

namespace db_queue = kivo_core::db_queue;
using kivo_lib::generation::generate_filename;
using kivo_lib::generation::sanitize_prompt;

namespace {

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string encode_u32(uint32_t value) {
  const char bytes[4] = {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 24)};
  return std::string(bytes, 4);
}

kivo::Result<uint32_t> decode_u32(std::string_view bytes) {
  if (bytes.size() != 4) return kivo::make_error("the stored render counter is malformed");
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
  return value;
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Output paths of stored renders that contain `needle` (the folder and the
// name's stem). The stored bytes hold the path verbatim, so only rows that
// contain the needle are decoded.
std::set<std::string> stored_paths_with(kivo_core::db::Table& queue, const std::string& needle) {
  std::set<std::string> paths;
  (void)queue.for_each([&](std::string_view, std::string_view value) {
    if (value.find(needle) == std::string_view::npos) return true;
    auto render = db_queue::Bincode::from_bytes(value);
    if (render.ok() && render->filename) paths.insert(*render->filename);
    return true;
  });
  return paths;
}

// `folder + name`, or with "_2", "_3", ... before the extension, whichever
// is the first that neither exists on disk nor is a stored render's output.
std::string free_output_path(kivo_core::db::Table& queue, const std::string& folder, const std::string& name) {
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string extension = stem.size() == name.size() ? std::string() : name.substr(stem.size());
  const std::set<std::string> stored = stored_paths_with(queue, folder + stem);
  std::string candidate = folder + name;
  for (uint64_t n = 2; stored.count(candidate) != 0 || path_exists(candidate); ++n)
    candidate = folder + stem + "_" + std::to_string(n) + extension;
  return candidate;
}

}  // namespace

kivo::Result<std::string> add_render(const DbHandle& queue_db, RenderModelV3 render, const AddRenderOptions& options) {
  const std::string cleaned = sanitize_prompt(render.pos, render.pipeline);
  const std::string name = generate_filename(cleaned, render.pipeline, options.clock);
  const std::string app_folder = options.app_folder ? *options.app_folder : kivo_core::db::app_dir();
  const std::string renders_folder = app_folder + "renders/";

  auto added = queue_db->write([&](kivo_core::db::Transaction& txn) -> kivo::Result<std::string> {
    auto counter_table = txn.open_table(db_queue::kQueueCountTable);
    if (!counter_table.ok()) return kivo::make_error(counter_table.error());
    uint32_t count = 1;
    if (auto stored = counter_table->get(db_queue::kRenderCounterKey)) {
      auto decoded = decode_u32(*stored);
      if (!decoded.ok()) return kivo::make_error(decoded.error());
      count = *decoded;
    }
    auto queue = txn.open_table(db_queue::kQueueTable);
    if (!queue.ok()) return kivo::make_error(queue.error());

    if (!render.id) {
      // A counter behind the stored ids (a damaged or replaced counter) must
      // not hand out an id whose render would then be replaced.
      while (queue->get(std::to_string(count))) ++count;
      render.id = std::to_string(count);
    }
    const std::string path = free_output_path(*queue, renders_folder, name);

    render.notes.reset();
    render.created = options.clock.now();
    render.started.reset();
    render.finished.reset();
    render.pos = cleaned;
    render.filename = path;
    render.step.reset();
    queue->insert(*render.id, db_queue::Bincode::as_bytes(render));
    counter_table->insert(db_queue::kRenderCounterKey, encode_u32(count + 1));
    return path;
  });
  // Stored: an idle runner starts it now rather than at its next period.
  if (added.ok()) kivo_lib::queue::queue_wake().notify();
  return added;
}

kivo::Result<std::string> generate(const DbHandle& queue_db, const DbHandle&, RenderModelV3 render,
                                   const AddRenderOptions& options) {
  print_line("render " + render.debug_string());
  print_line("add render");
  auto path = add_render(queue_db, std::move(render), options);
  if (!path.ok()) return path;
  std::string json;
  kivo::json::append_string(json, *path);
  return json;
}

}  // namespace kivo_lib::handlers::generation
