#include "core/db/db_queue.h"

#include <cstdio>

namespace kivo_core::db_queue {

namespace {

std::string not_found(std::string_view id) { return "Get Render Not Found " + std::string(id); }

std::string undecodable(std::string_view id, const std::string& why) {
  return "stored render " + std::string(id) + " cannot be decoded: " + why;
}

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

db::DbHandle load_queue(std::chrono::milliseconds wait_for_other) {
  return load_queue_at(db::app_dir() + "config/" + std::string(kQueueFileName), wait_for_other);
}

db::DbHandle load_queue_at(const std::string& path, std::chrono::milliseconds wait_for_other) {
  db::DbHandle handle = db::Database::open(path, wait_for_other);
  print_line("loading queue got db " + handle->debug_string());
  auto probe = get_queue(handle);
  if (!probe.ok()) handle->set_aside_and_recreate();
  return handle;
}

kivo::Result<RenderModelV3> get_render(const db::DbHandle& db, std::string_view id) {
  return db->read([&](db::Transaction& txn) -> kivo::Result<RenderModelV3> {
    auto table = txn.open_table(kQueueTable);
    if (!table.ok()) return kivo::make_error(table.error());
    auto bytes = table->get(id);
    if (!bytes) return kivo::make_error(not_found(id));
    auto render = Bincode::from_bytes(*bytes);
    if (!render.ok()) return kivo::make_error(undecodable(id, render.error()));
    return render;
  });
}

kivo::Status update_render(const db::DbHandle& db, const RenderModelV3& render) {
  if (!render.id) return kivo::make_error("a render without id cannot be stored");
  const std::string bytes = Bincode::as_bytes(render);
  db->write([&](db::Transaction& txn) {
    auto table = txn.open_table(kQueueTable);
    table->insert(*render.id, bytes);
  });
  return kivo::Status::success();
}

kivo::Status delete_render(const db::DbHandle& db, std::string_view id) {
  db->write([&](db::Transaction& txn) {
    auto table = txn.open_table(kQueueTable);
    table->remove(id);
  });
  return kivo::Status::success();
}

kivo::Result<std::vector<RenderModelV3>> get_queue(const db::DbHandle& db) {
  using List = std::vector<RenderModelV3>;
  return db->read([&](db::Transaction& txn) -> kivo::Result<List> {
    auto table = txn.open_table(kQueueTable);
    if (!table.ok()) return List{};
    List renders;
    std::string failure;
    bool any_row = false;
    kivo::Status walked = table->for_each([&](std::string_view key, std::string_view value) {
      if (!any_row) {
        any_row = true;
        print_line("queue loaded");
      }
      auto render = Bincode::from_bytes(value);
      if (!render.ok()) {
        failure = undecodable(key, render.error());
        return false;
      }
      renders.push_back(std::move(render).value());
      return true;
    });
    if (!any_row && walked.ok()) {
      print_line("bad queue");
      return List{};
    }
    if (!walked.ok()) return kivo::make_error(walked.error());
    if (!failure.empty()) return kivo::make_error(std::move(failure));
    return renders;
  });
}

kivo::Result<RenderModelV3> update_render_with(const db::DbHandle& db, std::string_view id,
                                               const std::function<bool(RenderModelV3&)>& edit) {
  return db->write([&](db::Transaction& txn) -> kivo::Result<RenderModelV3> {
    auto table = txn.open_table(kQueueTable);
    auto bytes = table->get(id);
    if (!bytes) return kivo::make_error(not_found(id));
    auto decoded = Bincode::from_bytes(*bytes);
    if (!decoded.ok()) return kivo::make_error(undecodable(id, decoded.error()));
    RenderModelV3 render = std::move(decoded).value();
    const RenderModelV3 before = render;
    if (!edit(render)) return before;
    if (render.id != before.id)
      return kivo::make_error("the id of render " + std::string(id) + " cannot be changed");
    table->insert(id, Bincode::as_bytes(render));
    return render;
  });
}

kivo::Result<uint32_t> next_render_number(const db::DbHandle& db) {
  return db->write([&](db::Transaction& txn) -> kivo::Result<uint32_t> {
    auto table = txn.open_table(kQueueCountTable);
    uint32_t count = 0;
    if (auto stored = table->get(kRenderCounterKey)) {
      if (stored->size() != 4) return kivo::make_error("the stored render counter is malformed");
      for (int i = 3; i >= 0; --i)
        count = (count << 8) | static_cast<unsigned char>((*stored)[static_cast<size_t>(i)]);
    }
    if (count == UINT32_MAX) return kivo::make_error("the render counter is exhausted");
    ++count;
    const char bytes[4] = {static_cast<char>(count), static_cast<char>(count >> 8),
                           static_cast<char>(count >> 16), static_cast<char>(count >> 24)};
    table->insert(kRenderCounterKey, std::string_view(bytes, 4));
    return count;
  });
}

}  // namespace kivo_core::db_queue
