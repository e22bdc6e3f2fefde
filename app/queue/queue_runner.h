// run_queue: the background task that renders the local queue, one render
// at a time, oldest first, until the runtime stops. Each cycle waits 1 s,
// reads the queue (an added render cuts the waits short: queue_wake.h), takes its turn at the render gate, marks the first
// eligible render RENDERING, hands it to the render dispatch and records
// FINISHED or ERROR.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/generation/render_gate.h"
#include "app/queue/queue_wake.h"
#include "core/db/db.h"
#include "core/entities/queue.h"
#include "platform/result.h"
#include "platform/runtime/runtime.h"

namespace kivo_lib::queue {

using kivo_core::db::DbHandle;
using kivo_core::entities::RenderModelV3;

// The render dispatch as the runner calls it: render, render id, network
// render id, system database, queue database.
using GenerateFn = std::function<kivo::Result<std::string>(
    RenderModelV3, std::optional<std::string>, std::optional<std::string>, const DbHandle&,
    const std::optional<DbHandle>&)>;

// A render the runner may start: it has an id and its status is none of
// FINISHED, CANCEL, CANCELED, ERROR, NETWORK and PAUSED (exact bytes).
bool is_eligible(const RenderModelV3& render);

// The eligible renders of `in_key_order` (the queue table's order), sorted
// by `created` with absent values first; ties keep the key order.
std::vector<RenderModelV3> eligible_in_order(const std::vector<RenderModelV3>& in_key_order);

enum class CycleEnd {
  NoTable,   // the queue table does not exist yet
  Idle,      // nothing eligible
  Skipped,   // the picked render changed or vanished before it started
  Rendered,  // one render ran and its outcome is stored
  GateClosed,  // a restart closed the render gate; it may open again if the restart does not happen
  Stopped,   // the runtime is shutting down
};

struct QueueRunner {
  DbHandle queue;
  DbHandle system;
  kivo::runtime::Runtime& runtime;
  GenerateFn generate;
  // A network render holds it while it runs; the runner waits its turn.
  generation::RenderGate* gate = &generation::render_gate();
  // Signalled when a render is added; ends the waits early.
  QueueWake* wake = &queue_wake();

  // One cycle, waits included. Between cycles no render of the queue runs,
  // so a stored CANCEL of a render that had started is a stop that no engine
  // will carry out (its render ended with an earlier process, or finished
  // before the engine saw it); the render becomes CANCELED, with `finished`
  // when it has none, instead of staying CANCEL for ever. A CANCEL that never
  // started stays, skipped. A render left RENDERING or LOADING by an earlier
  // process is eligible and rendered again.
  CycleEnd run_cycle();
};

// The dispatch of this build (run_generate on `runtime`).
GenerateFn dispatch_on(kivo::runtime::Runtime& runtime);

// Runs cycles until the runtime stops; a closed render gate only pauses them.
void run_queue(DbHandle queue, DbHandle system, kivo::runtime::Runtime& runtime);
void run_queue(DbHandle queue, DbHandle system, kivo::runtime::Runtime& runtime, GenerateFn generate);

}  // namespace kivo_lib::queue
