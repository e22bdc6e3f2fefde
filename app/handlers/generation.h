// The generate command: names the output file of a new render after the
// local date and time and its prompt, gives the render an id from the
// queue's render counter when it has none, and stores it in the queue for
// the queue runner. Ids and output names of concurrent calls never collide.
#pragma once

#include <optional>
#include <string>

#include "app/generation/local_clock.h"
#include "core/db/db.h"
#include "core/entities/queue.h"
#include "platform/result.h"

namespace kivo_lib::handlers::generation {

using kivo_core::db::DbHandle;
using kivo_core::entities::RenderModelV3;

struct AddRenderOptions {
  // The app folder with its trailing separator; none: kivo_core::db::app_dir().
  std::optional<std::string> app_folder;
  kivo_lib::generation::LocalClock clock = kivo_lib::generation::LocalClock::system();
};

// Stores the render and answers the full path of its output file
// (<app folder>renders/<name>). The stored record gets the id (given, or the
// next free counter number), `pos` = the cleaned prompt, `filename` = the
// path, `created` = now (UTC); `notes`, `started`, `finished` and `step` are
// cleared. When the name is taken (a file on disk or a stored render's
// filename), "_2", "_3", ... is put before the extension. Counter, name
// choice and insert happen in one write transaction; once stored, the queue
// runner is woken (app/queue/queue_wake.h).
kivo::Result<std::string> add_render(const DbHandle& queue_db, RenderModelV3 render,
                                     const AddRenderOptions& options = {});

// Command generate: prints "render <record>" and "add render", then
// add_render; answers the path as a JSON string.
kivo::Result<std::string> generate(const DbHandle& queue_db, const DbHandle& system_db, RenderModelV3 render,
                                   const AddRenderOptions& options = {});

}  // namespace kivo_lib::handlers::generation
