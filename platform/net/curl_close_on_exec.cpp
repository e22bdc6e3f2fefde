#include "platform/net/curl_close_on_exec.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

#include <string_view>

namespace kivo::net {
namespace {

curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

using SocketPairFunction = int (*)(int, int, int, int*);

SocketPairFunction next_socketpair() {
  static const auto next = reinterpret_cast<SocketPairFunction>(::dlsym(RTLD_NEXT, "socketpair"));
  return next;
}

// True when `code` lies in libcurl (any of its builds: libcurl.so.4,
// libcurl-gnutls.so.4, ...).
bool in_libcurl(const void* code) {
  Dl_info info{};
  if (::dladdr(code, &info) == 0 || info.dli_fname == nullptr) return false;
  std::string_view file(info.dli_fname);
  file.remove_prefix(file.rfind('/') == std::string_view::npos ? 0 : file.rfind('/') + 1);
  return file.starts_with("libcurl");
}

}  // namespace

CURLcode perform_close_on_exec(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, nullptr);
  return curl_easy_perform(handle);
}

}  // namespace kivo::net

// libcurl (7.88) makes the wakeup pair of each handle's transfer loop and the
// pair of each name lookup with a plain socketpair() and offers no callback
// for either; a handle keeps its pair until it is cleaned up. This definition
// stands in front of the C library's for the whole process (the program
// exports it, as libcurl refers to it) and adds SOCK_CLOEXEC to the pairs
// libcurl itself asks for, whichever copy of our code started the transfer;
// every other caller gets exactly what it asked for.
extern "C" __attribute__((visibility("default"), noinline)) int socketpair(int domain, int type, int protocol,
                                                                            int sv[2]) {
  const auto next = kivo::net::next_socketpair();
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  if (kivo::net::in_libcurl(__builtin_return_address(0))) type |= SOCK_CLOEXEC;
  return next(domain, type, protocol, sv);
}
