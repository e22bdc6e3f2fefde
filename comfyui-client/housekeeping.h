// ComfyUI server housekeeping: ask the server to empty its job queue and to
// release memory, so a built-in engine finds room on the machine. The base
// address is used as given ("http://127.0.0.1:8188"); the path is appended
// as text, without URL resolution.
#pragma once

#include <string>

#include "comfyui-client/http_post.h"
#include "platform/result.h"

namespace comfyui_client {

// POST <base>/queue {"clear": true}. On a 2xx status prints
// "Queue cleared successfully" and answers the body text; otherwise
// "Failed to clear queue: HTTP <code reason> - <body>" (the body cut to 2000
// bytes, its control characters escaped, as in the other error).
kivo::Result<std::string> clear_queue(const std::string& base_address, const HttpTimeouts& timeouts = {});

// POST <base>/free {"unload_models": [], "free_memory": true}. Answers the
// body text on a 2xx status, otherwise "HTTP Error: <code reason> - <body>".
kivo::Result<std::string> free_gpu_memory(const std::string& base_address,
                                          const HttpTimeouts& timeouts = {});

}  // namespace comfyui_client
