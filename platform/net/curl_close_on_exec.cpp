#include "platform/net/curl_close_on_exec.h"

#include <sys/socket.h>

namespace kivo::net {
namespace {

curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

CURLcode perform_close_on_exec(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, nullptr);
  return curl_easy_perform(handle);
}

}  // namespace kivo::net
