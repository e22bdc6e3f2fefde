// For tests that no descriptor of ours reaches a program we start: the
// descriptor_report program stands in for the program started and reports
// what it was given; a running process's descriptors that an exec would keep
// are read from /proc/<pid>/fdinfo, and this process's connections to a port
// are found by their peer.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/build_paths.h"

namespace kivo::testing {

// The environment variable naming the file descriptor_report appends to.
inline constexpr const char* kDescriptorReportVariable = "KIVO_TEST_DESCRIPTOR_REPORT";

inline std::string descriptor_report_program() {
  return kivo_build::binary_dir() + "/platform/testing/descriptor_report";
}

struct DescriptorReport {
  std::vector<std::string> started;          // the names the programs were started by
  std::vector<std::string> beyond_standard;  // "<n> <target>" for each descriptor above 2
  std::vector<std::string> variables;        // the names of KIVO_ variables they were given
  std::vector<std::string> tmpdirs;          // the TMPDIR each was given, "" for none
};

inline DescriptorReport read_descriptor_report(const std::filesystem::path& report) {
  DescriptorReport read;
  std::ifstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("started ", 0) == 0) {
      read.started.push_back(line.substr(8));
    } else if (line.rfind("variable ", 0) == 0) {
      read.variables.push_back(line.substr(9));
    } else if (line.rfind("tmpdir ", 0) == 0) {
      read.tmpdirs.push_back(line.substr(7));
    } else if (line == "notmpdir") {
      read.tmpdirs.push_back("");
    } else if (std::stoi(line.substr(0, line.find(' '))) > 2) {
      read.beyond_standard.push_back(line);
    }
  }
  return read;
}

// The inodes of `pid`'s unix sockets without a name: libcurl's wake-up and
// name-lookup pairs, which it makes without close-on-exec and offers no hook for.
inline std::vector<std::string> unnamed_unix_sockets(pid_t pid) {
  std::vector<std::string> inodes;
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // Num RefCount Protocol Flags Type St Inode [Path]
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
    if (path.empty() && !inode.empty()) inodes.push_back("socket:[" + inode + "]");
  }
  return inodes;
}

// "<n> <target>" for each descriptor above 2 of `pid` without O_CLOEXEC in the
// "flags:" (octal) of its fdinfo, but for unnamed unix sockets when
// `but_unnamed_unix_sockets`. One closed while it is read is left out.
inline std::vector<std::string> descriptors_kept_across_exec(pid_t pid, bool but_unnamed_unix_sockets = false) {
  const std::vector<std::string> unnamed =
      but_unnamed_unix_sockets ? unnamed_unix_sockets(pid) : std::vector<std::string>{};
  namespace fs = std::filesystem;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> kept;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc / "fdinfo", ec)) {
    const std::string name = entry.path().filename().string();
    if (std::stoi(name) <= 2) continue;
    std::ifstream info(entry.path());
    std::string flags;
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("flags:", 0) == 0) flags = line.substr(6);
    }
    if (flags.empty()) continue;
    if (std::stoul(flags, nullptr, 8) & O_CLOEXEC) continue;
    std::error_code gone;
    const fs::path target = fs::read_symlink(proc / "fd" / name, gone);
    if (gone) continue;
    if (std::find(unnamed.begin(), unnamed.end(), target.string()) != unnamed.end()) continue;
    kept.push_back(name + " " + target.string());
  }
  if (ec) kept.push_back("cannot read " + (proc / "fdinfo").string() + ": " + ec.message());
  return kept;
}

struct OwnSocket {
  int fd = -1;
  bool close_on_exec = false;
};

// Which end of this process's IPv4 sockets a port is looked for at.
enum class SocketEnd { Local, Peer };

// This process's IPv4 sockets whose `end` has the port `port`: with Peer its
// connections to a server on that port, with Local a server's listener and
// the connections it accepted.
inline std::vector<OwnSocket> own_sockets(int port, SocketEnd end) {
  std::vector<OwnSocket> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int named = end == SocketEnd::Peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                                             : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (named != 0 || address.sin_family != AF_INET || ntohs(address.sin_port) != port) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    found.push_back({fd, flags >= 0 && (flags & FD_CLOEXEC) != 0});
  }
  return found;
}

// This process's IPv4 connections whose peer's port is `port`.
inline std::vector<OwnSocket> connections_to_port(int port) { return own_sockets(port, SocketEnd::Peer); }

}  // namespace kivo::testing
