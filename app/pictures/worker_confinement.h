// Starts a picture worker already confined, before its program runs, so the
// confinement holds whatever program stands at the worker's place (a decoder
// taken over by a file is the worker). The worker sees no file of the user's,
// changes no file (neither the picture it is handed nor any other: bytes,
// mode, owner, attributes, times, locks or leases), connects and sends
// nowhere but the socket it is handed, starts no process and no other
// program, traces nothing and signals no other process.
//
// Layers, each taken where the kernel offers it:
// - namespaces: user (the worker is nobody when KIVO runs as root), mount (a
//   read-only root holding only the system's libraries, the program and a
//   /proc of its own), pid, network, IPC and UTS;
// - Landlock: stacked on the namespaces, no write of any kind and execution
//   of the program only; where namespaces are refused, reads beneath the
//   libraries only as well; no TCP, no abstract sockets or signals out of
//   the worker where the kernel's ABI has them;
// - always: a system-call filter that holds on its own (no write-open and
//   no change to any file's metadata, locks, leases or owner; no sockets but
//   the one handed, no System V or POSIX IPC; no new processes, no exec but
//   the program's own; no tracing, no mounts or namespaces; signals,
//   priorities and limits of itself only; no MAP_GROWSDOWN), no new
//   privileges, a session of its own, and limits: data, address space (so
//   every mapping counts), stack, threads, file size, open files, locked
//   memory, message queues, pending signals, no core files.
//
// For tests, per process (never a system setting): KIVO_PICTURE_NAMESPACES=0
// takes no namespaces, KIVO_PICTURE_LANDLOCK_ABI=N takes Landlock's ABI N at
// most (0: none); tests/layers_refused runs a program where the kernel
// refuses them. KIVO_PICTURE_STARTER_ENDS_BEFORE_REPLY=1 ends the starter
// process between the first worker it makes and its reply.
//
// Its parts, internal: landlock_rules.h (Landlock's interface),
// confined_child.h (what the child does between its clone and its exec),
// worker_filters.h (the two system-call filters), confinement_decision.h
// (the layers taken and the line that says them), worker_starter.h (the
// starting thread and the starter process).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace kivo_lib::pictures {

// The most threads a worker runs (RLIMIT_NPROC, counted in its own user
// namespace; without namespaces above the tasks its user had at its start).
inline constexpr uint64_t kWorkerThreads = 256;
// Without namespaces, the tasks its user may start besides while a worker
// waits or reads; all its user's tasks together then stay within the
// tasks at its start and both of these, whatever the workers start.
inline constexpr uint64_t kUsersGrowth = 4096;
// Its stack (RLIMIT_STACK, soft and hard), each thread's stack by default.
inline constexpr uint64_t kWorkerStackBytes = uint64_t{8} << 20;

struct ConfinedProgram {
  std::string program;
  std::vector<std::string> arguments;  // after the program's name
  // Its whole environment; MALLOC_ARENA_MAX is added unless given (the
  // allocator's reserves are part of address_space_for's room).
  std::vector<std::string> environment;
  // The worker's descriptors 0, 1, 2, ...: each one of ours (-1: /dev/null).
  // It sends on those that are sockets and on no other.
  std::vector<int> descriptors;
  uint64_t memory_bytes = 0;  // RLIMIT_DATA, soft and hard; 0: none
  // RLIMIT_AS, soft and hard: every mapping counts (stacks, shared and file
  // mappings, reserves). 0: address_space_for(memory_bytes).
  uint64_t address_space_bytes = 0;
  uint64_t file_bytes = 0;  // RLIMIT_FSIZE: the most any output may take
};

// The address space a worker whose data is capped at `memory_bytes` needs:
// the cap and room for its program, libraries, thread stacks and the
// allocator's reserves. 0 for 0 (no cap).
uint64_t address_space_for(uint64_t memory_bytes);

// The names of the starter process and of a worker until its program runs
// (their /proc comm).
inline constexpr char kWorkerStarterName[] = "kivo-starter";
inline constexpr char kWorkerStartingName[] = "kivo-starting";

// The argument that makes the kivo program the starter process.
inline constexpr char kWorkerStarterArgument[] = "--picture-worker-starter";

// From now on workers are started by the starter process, as long as it
// lives (the workers are still this process's children): this program
// again, with kWorkerStarterArgument, spawned at the first worker's start on
// the thread that starts workers (which lives as long as the program; the
// starter's and so the workers' parent-death signal is tied to it). Called
// at the program's start, once the environment the confinement reads is set.
void use_worker_starter();
// The starter process's main: argv is that start's.
int run_worker_starter(int argc, char** argv);
// The starter process's id; 0 when there is none.
pid_t worker_starter_pid();

// Starts the program confined; its process id, the leader of a session of
// its own (recorded, so KIVO's exit ends it), or why it could not start.
kivo::Result<pid_t> start_confined(const ConfinedProgram& start);

// start_confined's error when the starter process ended during the start:
// a worker it made on the descriptors handed is ended and reaped, and
// those descriptors are the caller's to drop; a start on fresh ones is
// KIVO's own from then on.
inline constexpr char kStartLostWithTheStarter[] = "the picture workers' starter ended during the start";

// What the workers run under: each layer and each limit, as logged once at
// the first start.
std::string confinement_in_use();

// What a confinement line (confinement_in_use's) means to a user, in plain
// words: whether each picture is read sealed off (full) or not (partial),
// and for partial what this system withholds and what would give full.
std::string confinement_in_plain_words(std::string_view line);

// This image was started by a relaunch (the program's exec of itself): the
// line naming the confinement was logged by the first image, not again.
void confinement_logged_before_relaunch();

}  // namespace kivo_lib::pictures
