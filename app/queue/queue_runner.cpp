#include "app/queue/queue_runner.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string_view>
#include <tuple>

#include "app/generation/dispatch/run_generate.h"
#include "core/db/db_queue.h"
#include "platform/fatal.h"

namespace kivo_lib::queue {
namespace {

using namespace std::chrono_literals;
using kivo_core::entities::Timestamp;

constexpr std::string_view kSkippedStatuses[] = {"FINISHED", "CANCEL", "CANCELED", "ERROR", "NETWORK", "PAUSED"};

Timestamp utc_now(kivo::runtime::Runtime& runtime) {
  const auto since_epoch = runtime.clock().wall_now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  return Timestamp{secs.count(), static_cast<uint32_t>(nanos.count())};
}

// What a cycle needs of a stored render to pick one and settle cancels. A
// record may carry a large workflow; a queue of many finished renders would
// otherwise be held whole on every cycle.
RenderModelV3 cycle_fields(RenderModelV3&& stored) {
  RenderModelV3 kept;
  kept.id = std::move(stored.id);
  kept.status = std::move(stored.status);
  kept.created = stored.created;
  kept.started = stored.started;
  return kept;
}

// Every stored render in key order, only its cycle fields; nullopt when the
// table does not exist.
std::optional<std::vector<RenderModelV3>> read_queue(const DbHandle& db) {
  return db->read([](kivo_core::db::Transaction& txn) -> std::optional<std::vector<RenderModelV3>> {
    auto table = txn.open_table(kivo_core::db_queue::kQueueTable);
    if (!table.ok()) return std::nullopt;
    std::vector<RenderModelV3> renders;
    auto walked = table->for_each([&](std::string_view key, std::string_view value) {
      auto render = kivo_core::db_queue::Bincode::from_bytes(value);
      if (!render.ok()) kivo::fatal("queue record " + std::string(key) + " cannot be read: " + render.error());
      renders.push_back(cycle_fields(std::move(render.value())));
      return true;
    });
    if (!walked.ok()) kivo::fatal("queue cannot be read: " + walked.error());
    return renders;
  });
}

bool is_cancelled(const std::string& status) { return status == "CANCEL" || status == "CANCELED"; }

void settle_cancels(const DbHandle& queue, const std::vector<RenderModelV3>& stored, kivo::runtime::Runtime& runtime) {
  for (const RenderModelV3& render : stored) {
    if (!render.id || render.status != "CANCEL" || !render.started) continue;
    (void)kivo_core::db_queue::update_render_with(queue, *render.id, [&](RenderModelV3& r) {
      if (r.status != "CANCEL" || !r.started) return false;
      r.status = "CANCELED";
      if (!r.finished) r.finished = utc_now(runtime);
      return true;
    });
  }
}

}  // namespace

bool is_eligible(const RenderModelV3& render) {
  if (!render.id) return false;
  return std::none_of(std::begin(kSkippedStatuses), std::end(kSkippedStatuses),
                      [&](std::string_view skipped) { return render.status == skipped; });
}

std::vector<RenderModelV3> eligible_in_order(const std::vector<RenderModelV3>& in_key_order) {
  std::vector<RenderModelV3> eligible;
  for (const RenderModelV3& r : in_key_order) {
    if (is_eligible(r)) eligible.push_back(r);
  }
  std::stable_sort(eligible.begin(), eligible.end(), [](const RenderModelV3& a, const RenderModelV3& b) {
    if (!a.created || !b.created) return !a.created && b.created;
    return std::tie(a.created->secs, a.created->nanos) < std::tie(b.created->secs, b.created->nanos);
  });
  return eligible;
}

CycleEnd QueueRunner::run_cycle() {
  if (!wake->wait(runtime, 1s)) return CycleEnd::Stopped;

  wake->clear();
  auto stored = read_queue(queue);
  if (!stored) {
    return wake->wait(runtime, 1s) ? CycleEnd::NoTable : CycleEnd::Stopped;
  }
  settle_cancels(queue, *stored, runtime);
  auto eligible = eligible_in_order(*stored);
  if (eligible.empty()) {
    return wake->wait(runtime, 5s) ? CycleEnd::Idle : CycleEnd::Stopped;
  }

  // Waits while a network render runs. A closed gate means a restart, which
  // reopens it when it cannot go ahead: the next cycles look again.
  auto pass = gate->enter();
  if (!pass) return CycleEnd::GateClosed;

  const std::string id = *eligible.front().id;
  std::cout << "* Set to render: Some(" << kivo::runtime::quoted(id) << ")" << std::endl;

  // Started only if it is still eligible now: the interface may have paused,
  // cancelled or deleted it since the queue was read.
  bool started = false;
  auto marked = kivo_core::db_queue::update_render_with(queue, id, [&](RenderModelV3& r) {
    if (!is_eligible(r)) return false;
    r.status = "RENDERING";
    r.started = utc_now(runtime);
    started = true;
    return true;
  });
  if (!marked.ok() || !started) return CycleEnd::Skipped;

  auto result = generate(marked.value(), id, std::nullopt, system, std::optional<DbHandle>(queue));

  // The final write edits the record as it is stored now: a render deleted
  // meanwhile stays deleted and the engine's progress stays.
  std::function<bool(RenderModelV3&)> finish;
  if (!result.ok()) {
    std::cout << "in Queue bounced from generate call error on res should be a file Render Error: "
              << result.error() << std::endl;
    finish = [&](RenderModelV3& r) {
      r.status = "ERROR";
      r.notes = result.error();
      r.finished = utc_now(runtime);
      return true;
    };
  } else {
    std::cout << "render is ok" << std::endl;
    finish = [&](RenderModelV3& r) {
      if (!is_cancelled(r.status)) r.status = "FINISHED";
      r.finished = utc_now(runtime);
      return true;
    };
  }
  (void)kivo_core::db_queue::update_render_with(queue, id, finish);
  return CycleEnd::Rendered;
}

GenerateFn dispatch_on(kivo::runtime::Runtime& runtime) {
  return [&runtime](RenderModelV3 render, std::optional<std::string> render_id,
                    std::optional<std::string> network_render_id, const DbHandle& system,
                    const std::optional<DbHandle>& queue) {
    return generation::run_generate(std::move(render), std::move(render_id), std::move(network_render_id), system,
                                    queue, runtime);
  };
}

void run_queue(DbHandle queue, DbHandle system, kivo::runtime::Runtime& runtime) {
  run_queue(std::move(queue), std::move(system), runtime, dispatch_on(runtime));
}

void run_queue(DbHandle queue, DbHandle system, kivo::runtime::Runtime& runtime, GenerateFn generate) {
  QueueRunner runner{std::move(queue), std::move(system), runtime, std::move(generate)};
  while (runner.run_cycle() != CycleEnd::Stopped) {
  }
}

}  // namespace kivo_lib::queue
