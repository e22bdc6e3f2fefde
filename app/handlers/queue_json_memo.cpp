#include "app/handlers/queue_json_memo.h"

#include <algorithm>
#include <vector>

#include "app/handlers/queue.h"
#include "core/db/db_queue.h"

namespace kivo_lib::handlers::queue {

namespace db_queue = kivo_core::db_queue;

namespace {

constexpr std::string_view kFinished = "FINISHED";

// Assigning an empty string keeps the old buffer.
void release(std::string& text) { std::string().swap(text); }

}  // namespace

kivo::Result<std::string> QueueJsonMemo::listing_json(const kivo_core::db::DbHandle& queue_db) {
  std::lock_guard lock(mu_);
  if (owner_.lock() != queue_db) {
    rows_.clear();
    owner_ = queue_db;
  }

  // Merge the stored rows (in key order) into the kept ones: rows no longer
  // stored are dropped, new or changed bytes are copied and marked stale.
  auto next = rows_.begin();
  kivo::Status walked = queue_db->read([&](kivo_core::db::Transaction& txn) -> kivo::Status {
    auto table = txn.open_table(db_queue::kQueueTable);
    if (!table.ok()) return kivo::make_error("no queue");
    return table->for_each([&](std::string_view key, std::string_view value) {
      while (next != rows_.end() && next->first < key) next = rows_.erase(next);
      if (next == rows_.end() || next->first != key) next = rows_.emplace_hint(next, std::string(key), Row{});
      Row& row = next->second;
      // Unchanged bytes of a kept row need nothing more; a finished row keeps
      // no bytes, so its status (which leads the record) is read again.
      const bool unchanged = !row.finished && !row.stale && row.bytes == value;
      if (!unchanged) {
        if (RenderModelV3::status_in_bincode(value) == kFinished) {
          if (!row.finished) {
            release(row.bytes);
            release(row.json);
            row.finished = true;
            row.stale = false;
            row.listed = false;
            row.created.reset();
          }
        } else {
          row.bytes.assign(value);
          row.finished = false;
          row.stale = true;
        }
      }
      ++next;
      return true;
    });
  });
  if (!walked.ok()) {
    rows_.clear();
    return kivo::make_error(walked.error());
  }
  rows_.erase(next, rows_.end());

  // Decoding and writing happen outside the transaction, so other tasks'
  // reads and writes are not held up by them.
  std::vector<const Row*> listed;
  listed.reserve(rows_.size());
  size_t total = 2;
  for (auto& [key, row] : rows_) {
    if (row.stale) {
      auto render = db_queue::Bincode::from_bytes(row.bytes);
      // One damaged row must not hide the whole queue; get_render on its id
      // still answers the decoding error.
      row.listed = render.ok() && render->status != kFinished;
      row.created = row.listed ? render->created : std::nullopt;
      if (row.listed) {
        row.json = render->to_json_text();
      } else {
        release(row.json);
      }
      row.stale = false;
    }
    if (row.listed) {
      listed.push_back(&row);
      total += row.json.size() + 1;
    }
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Row* a, const Row* b) { return created_before(a->created, b->created); });

  // A list's JSON form is its elements' forms between brackets, separated
  // by commas.
  std::string out;
  out.reserve(total);
  out.push_back('[');
  for (size_t i = 0; i < listed.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(listed[i]->json);
  }
  out.push_back(']');
  return out;
}

size_t QueueJsonMemo::held_bytes() {
  std::lock_guard lock(mu_);
  size_t held = 0;
  for (const auto& [key, row] : rows_) held += key.capacity() + row.bytes.capacity() + row.json.capacity();
  return held;
}

}  // namespace kivo_lib::handlers::queue
