// libcurl transfers whose descriptors are all close-on-exec. WebKit starts its
// web and network processes with every descriptor that is not, so a socket of
// a transfer under way (or kept for the next one) would live on in them.
#pragma once

#include <curl/curl.h>

namespace kivo::net {

// curl_easy_perform on `handle` with its connections made close-on-exec at
// their creation (CURLOPT_OPENSOCKETFUNCTION, set here on each call). The
// socket pairs libcurl keeps for the handle and its name lookups, for which it
// offers no hook, are close-on-exec too once this file is linked in (see
// socketpair in the .cpp).
CURLcode perform_close_on_exec(CURL* handle);

}  // namespace kivo::net
