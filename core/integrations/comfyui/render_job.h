// The ComfyUI render job: posts a render's stored workflow to the ComfyUI
// server, follows the prompt's websocket events (other prompts' events are
// skipped), writes progress through update_nr, stores the last reported image
// at the render's `filename` (streamed into a temporary file renamed into
// place; a file above max_image_bytes, or a PNG, JPEG, WebP or GIF above the
// picture limits, is refused) and, after a success, clears the server's queue
// and frees its memory. An execution_error ends the job at once with the
// node, its type and the server's exception message; a refused prompt with
// the server's own words. Server texts in errors and console lines have
// their control characters escaped.
//
// It never hangs: after a reconnect, or 30 s without an event of the prompt,
// it asks the server's /queue and /history; a prompt the server no longer
// knows, a server unreachable for 10 minutes, or a stream that ends without
// a final event is an error. It is never reported as success without an
// image. A stored CANCEL is seen at every event and at least every second:
// the prompt is removed from the server and CANCEL becomes CANCELED in one
// write; the job then answers success, as the built-in engines do.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "comfyui-client/http_post.h"
#include "core/db/db.h"
#include "core/entities/queue.h"
#include "platform/result.h"

namespace kivo::runtime {
class Clock;
}

namespace kivo_core::integrations::comfyui {

struct JobOptions {
  // Clock of the client's reconnect pauses; the system clock when null.
  kivo::runtime::Clock* clock = nullptr;
  std::chrono::milliseconds cancel_poll{1000};
  std::chrono::milliseconds silence_check{30'000};
  std::chrono::milliseconds unreachable_limit{600'000};
  comfyui_client::HttpTimeouts timeouts{};
  // The largest image file the server may hand over.
  uint64_t max_image_bytes = uint64_t{256} << 20;
};

kivo::Status run(const entities::RenderModelV3& render, const std::optional<std::string>& render_id,
                 const std::optional<std::string>& network_render_id, const std::optional<db::DbHandle>& queue,
                 const std::optional<db::DbHandle>& system, const JobOptions& options = {});

}  // namespace kivo_core::integrations::comfyui
