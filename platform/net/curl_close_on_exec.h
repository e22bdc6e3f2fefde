// libcurl transfers whose connections are close-on-exec. WebKit starts its
// web and network processes with every descriptor that is not, so a socket of
// a transfer under way (or kept for the next one) would live on in them.
#pragma once

#include <curl/curl.h>

namespace kivo::net {

// curl_easy_perform on `handle` with its connections made close-on-exec at
// their creation (CURLOPT_OPENSOCKETFUNCTION, set here on each call). The
// unnamed socket pairs libcurl keeps for a handle's wake-ups and its name
// lookups have no hook and stay as libcurl makes them: they lead nowhere
// outside this process, and the programs KIVO starts get none of them.
CURLcode perform_close_on_exec(CURL* handle);

}  // namespace kivo::net
