#include "core/network_render/render_record_keeper.h"

#include <cstdio>

#include "core/db/db_queue.h"
#include "core/network_render/update_nr.h"

namespace kivo_core::network_render {

using kivo::make_error;
using kivo::Status;

namespace {

void say_no_id() {
  std::fputs("no id found\n", stdout);
  std::fflush(stdout);
}

}  // namespace

Status RenderRecordKeeper::store_initial(const entities::RenderModelV3& given) {
  if (!queue_) return {};
  if (!id_) {
    say_no_id();
    return {};
  }
  auto stored = db_queue::get_render(queue_, *id_);
  if (!stored) {
    entities::RenderModelV3 copy = given;
    copy.status = "LOADING";
    return db_queue::update_render(queue_, copy);
  }
  return store_status("LOADING");
}

Status RenderRecordKeeper::store_status(const std::string& status) {
  if (!queue_) return {};
  if (!id_) {
    say_no_id();
    return {};
  }
  auto result = db_queue::update_render_with(queue_, *id_, [&](entities::RenderModelV3& record) {
    if (is_final_status(record.status)) return false;
    record.status = status;
    return true;
  });
  if (!result) return make_error(result.error());
  return {};
}

kivo::Result<bool> RenderRecordKeeper::store_position(size_t i, const std::optional<std::string>& status) {
  if (!queue_) return false;
  if (!id_) {
    say_no_id();
    return false;
  }
  bool cancelled = false;
  auto result = db_queue::update_render_with(queue_, *id_, [&](entities::RenderModelV3& record) {
    if (record.status == "CANCEL") {
      record.status = "CANCELED";
      cancelled = true;
      return true;
    }
    if (record.status == "CANCELED") {
      cancelled = true;
      return false;
    }
    if (is_final_status(record.status)) return false;
    record.step = i;
    if (status) record.status = *status;
    return true;
  });
  if (!result) return make_error(result.error());
  return cancelled;
}

kivo::Result<bool> RenderRecordKeeper::store_position_keeping_cancel(size_t i, const std::string& status) {
  if (!queue_) return false;
  if (!id_) {
    say_no_id();
    return false;
  }
  bool cancelled = false;
  auto result = db_queue::update_render_with(queue_, *id_, [&](entities::RenderModelV3& record) {
    if (record.status == "CANCEL" || record.status == "CANCELED") {
      cancelled = true;
      return false;
    }
    if (is_final_status(record.status)) return false;
    record.step = i;
    record.status = status;
    return true;
  });
  if (!result) return make_error(result.error());
  return cancelled;
}

}  // namespace kivo_core::network_render
