// The render record as a running driver keeps it in the queue store. Every
// write re-reads the record inside one write transaction, so a CANCEL written
// by the interface between two writes is never lost, and a progress write
// never replaces CANCEL, CANCELED, FINISHED or ERROR. A record deleted while
// rendering ends the render with the store's "Get Render Not Found {id}".
// Without a queue nothing is stored; with a queue but no render id each write
// prints "no id found" and stores nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/db/db.h"
#include "core/entities/queue.h"
#include "platform/result.h"

namespace kivo_core::network_render {

class RenderRecordKeeper {
 public:
  RenderRecordKeeper(db::DbHandle queue, std::optional<std::string> id) : queue_(std::move(queue)), id_(std::move(id)) {}

  bool stores() const { return queue_ != nullptr; }

  // The first write: the stored record (the given one when none is stored
  // yet) with status LOADING.
  kivo::Status store_initial(const entities::RenderModelV3& given);

  // A status word, unless the record already holds a final one.
  kivo::Status store_status(const std::string& status);

  // The start of loop position `i`: answers true when the render was
  // cancelled (CANCEL becomes CANCELED in the same write, and an earlier
  // CANCELED stays); otherwise stores the step, and `status` with it when
  // given.
  kivo::Result<bool> store_position(size_t i, const std::optional<std::string>& status = std::nullopt);

  // As store_position, for a driver whose cancellation stays CANCEL (SD3):
  // a CANCEL or CANCELED record answers true and is left as it is.
  kivo::Result<bool> store_position_keeping_cancel(size_t i, const std::string& status);

 private:
  db::DbHandle queue_;
  std::optional<std::string> id_;
};

}  // namespace kivo_core::network_render
