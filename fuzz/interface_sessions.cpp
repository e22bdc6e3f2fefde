// The bridge's kept sessions file ("interface_sessions.json", read when the
// bridge is made): the input is the file. Checks: the ports read are real
// ports (at most the bound kept), the address is one of 127/8; what the file
// gave is written back (at a seal) and reads back the same, and writing it
// again gives the same bytes.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <string>

#include "app/bridge/interface_access.h"
#include "fuzz/fuzz_support.h"

namespace bridge = kivo_lib::bridge;

namespace {

bool loopback(const std::string& host) {
  in_addr parsed{};
  return ::inet_pton(AF_INET, host.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kivo_fuzz::ScratchFile file("interface_sessions.json");
  file.write(kivo_fuzz::as_text(data, size));

  bridge::InterfaceAccess read(file.path());
  const auto port = read.kept_port();
  const std::string host = read.kept_host();
  const std::vector<int> ports = read.used_ports();
  kivo_fuzz::check(!port || (*port > 0 && *port < 65536), "the kept port is a port");
  kivo_fuzz::check(loopback(host), "the kept address is a loopback address");
  kivo_fuzz::check(ports.size() <= 1024, "the used ports are bounded");
  for (const int p : ports) kivo_fuzz::check(p > 0 && p < 65536, "a used port is a port");

  // A seal writes what was read (and the floor); the next launch reads it.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  kivo_fuzz::check(read.seal(now), "the sessions are written");
  const std::string written = file.read();
  bridge::InterfaceAccess again(file.path());
  kivo_fuzz::check(again.kept_port() == port && again.kept_host() == host && again.used_ports() == ports,
                   "the written file reads back the same");
  kivo_fuzz::check(again.seal(now), "the sessions are written again");
  kivo_fuzz::check(file.read() == written, "writing what was read gives the same bytes");

  // A handed-over start on the kept address takes up the kept sessions;
  // it must not fail whatever they are.
  if (port) {
    bridge::InterfaceAccess next(file.path());
    next.begin_launch(host, *port, true, now);
    kivo_fuzz::check(next.kept_port() == port, "the launch keeps its port");
  }
  return 0;
}
