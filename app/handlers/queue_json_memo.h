// The JSON text of the queue listing (get_queue), built from each row's JSON
// form and kept between calls: a row is decoded and written again only when
// its stored bytes have changed, so the answer is always that of the stored
// state while a poll of a long queue costs little more than reading it.
// Of a FINISHED row, which is never listed, only that status is followed: a
// queue of many finished renders with large workflows keeps none of them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/db/db.h"
#include "core/entities/timestamp.h"
#include "platform/result.h"

namespace kivo_lib::handlers::queue {

class QueueJsonMemo {
 public:
  // The JSON list of every stored render whose status is not "FINISHED",
  // undated first, then by creation time, key order among equals; undecodable
  // rows left out. "no queue" when the table does not exist.
  kivo::Result<std::string> listing_json(const kivo_core::db::DbHandle& queue_db);

  // The bytes the kept rows hold (keys, stored bytes, JSON forms).
  size_t held_bytes();

 private:
  struct Row {
    std::string bytes;  // empty for a finished row
    bool finished = false;
    bool stale = true;
    bool listed = false;  // decodable and not FINISHED
    std::optional<kivo_core::entities::Timestamp> created;
    std::string json;
  };

  std::mutex mu_;
  // The database the rows belong to; another handle starts afresh.
  std::weak_ptr<kivo_core::db::Database> owner_;
  std::map<std::string, Row, std::less<>> rows_;
};

}  // namespace kivo_lib::handlers::queue
