// The queue database: the render records of the local queue (table "queue",
// keyed by render id, ordered by the key's bytes) and the render counter
// (table "queue_count", key "RENDER"). Every operation is one transaction on
// the shared handle; decoding failures are error texts, engine failures fatal.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.h"
#include "core/entities/queue.h"
#include "platform/result.h"

namespace kivo_core::db_queue {

using entities::RenderModelV3;

// Value wrapper of the "queue" table: the versioned binary form, always
// written as the newest layout, older layouts upgraded on reading.
struct Bincode {
  static constexpr std::string_view type_name =
      "Bincode<kivo_core::entities::queue::RenderModelV3>";
  static std::string as_bytes(const RenderModelV3& render) { return render.to_bincode(); }
  static kivo::Result<RenderModelV3> from_bytes(std::string_view bytes) {
    return RenderModelV3::from_bincode(bytes);
  }
};

inline constexpr db::TableDef kQueueTable{"queue", Bincode::type_name};
// The counter is a little-endian u32.
inline constexpr db::TableDef kQueueCountTable{"queue_count", "u32"};
inline constexpr std::string_view kRenderCounterKey = "RENDER";
inline constexpr std::string_view kQueueFileName = "render-queue-v0.9.13.db";

// Opens app_dir() + "config/render-queue-v0.9.13.db"; see load_queue_at.
db::DbHandle load_queue(std::chrono::milliseconds wait_for_other = std::chrono::milliseconds(0));
// Opens (fatal on failure) and prints "loading queue got db Database"; probes
// the queue with get_queue and, when a stored render cannot be decoded, sets
// the file aside (Database::set_aside_and_recreate) and starts a new one.
db::DbHandle load_queue_at(const std::string& path,
                            std::chrono::milliseconds wait_for_other = std::chrono::milliseconds(0));

// The stored render; "Get Render Not Found <id>" when no row has that id; the
// engine's table error as text before any render was stored.
kivo::Result<RenderModelV3> get_render(const db::DbHandle& db, std::string_view id);
// Inserts or replaces the render under its id. A render without id cannot be
// stored: answers an error text and writes nothing.
kivo::Status update_render(const db::DbHandle& db, const RenderModelV3& render);
// Removes the row; success also when no row had that id.
kivo::Status delete_render(const db::DbHandle& db, std::string_view id);
// Every stored render in key order. Prints "queue loaded", or "bad queue" when
// the table exists but holds no row; a missing table is an empty list, printed
// nothing. One undecodable row fails the whole call.
kivo::Result<std::vector<RenderModelV3>> get_queue(const db::DbHandle& db);

// Read-change-write of one render in a single write transaction, so no write
// of another task (a CANCEL from the interface) can fall between the read and
// the write. `edit` changes the record in place and answers whether to store
// it; it must not change the id nor call other store operations. Answers the
// record as it stands after the call (stored or not), or the error text of
// get_render.
kivo::Result<RenderModelV3> update_render_with(const db::DbHandle& db, std::string_view id,
                                               const std::function<bool(RenderModelV3&)>& edit);

// Reads the render counter (0 when none is stored), adds one and stores it,
// in one write transaction; answers the new value.
kivo::Result<uint32_t> next_render_number(const db::DbHandle& db);

}  // namespace kivo_core::db_queue
