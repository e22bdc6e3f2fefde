// Starts a picture worker already confined, before its program runs, so the
// confinement holds whatever program stands at the worker's place (a decoder
// taken over by a file is the worker). The worker sees no file of the user's,
// opens nothing for writing, connects nowhere, starts and traces nothing and
// signals no other process; it works on the descriptors it is handed.
//
// Layers, each taken where the kernel offers it:
// - namespaces: user (the worker is nobody when KIVO runs as root), mount (a
//   read-only root holding only the system's libraries, the program and a
//   /proc of its own), pid, network, IPC and UTS;
// - where namespaces are refused: Landlock (reads beneath the libraries only,
//   execution of the program only, no TCP, no abstract sockets or signals
//   out of the worker);
// - always: a libseccomp filter (no sockets, no new processes, no tracing,
//   no mounts or namespaces, signals only to itself), no new privileges, a
//   session of its own, and limits on data, file size and core files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace kivo_lib::pictures {

struct ConfinedProgram {
  std::string program;
  std::vector<std::string> arguments;  // after the program's name
  std::vector<std::string> environment;
  // The worker's descriptors 0, 1, 2, ...: each one of ours (-1: /dev/null).
  std::vector<int> descriptors;
  uint64_t memory_bytes = 0;  // RLIMIT_DATA, soft and hard; 0: none
  uint64_t file_bytes = 0;    // RLIMIT_FSIZE: the most any output may take
};

// Starts the program confined; its process id, the leader of a session of
// its own (recorded, so KIVO's exit ends it), or why it could not start.
kivo::Result<pid_t> start_confined(const ConfinedProgram& start);

// What the workers run under, in a few words; logged once, at the first start.
std::string confinement_in_use();

}  // namespace kivo_lib::pictures
