// What a confined worker's child process does between its clone and the exec
// of its program, and the plan it does it from: its file system view (a
// read-only root of the system's libraries and the program), its user and
// ids, its descriptors, its limits, Landlock, and loading the two filters
// KIVO sends it. Internal to the confinement (worker_confinement.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo_lib::pictures::detail {

inline constexpr uid_t kNobody = 65534;

// The limits each worker takes beside its data, address space and file size.
// A worker holds about a dozen descriptors and makes no memory file.
inline constexpr uint64_t kOpenFiles = 32;
inline constexpr uint64_t kPendingSignals = 64;

// What the child does, all of it made before the clone: between the clone
// and the exec the child may only make system calls (KIVO has threads, and a
// lock another thread held stays held in the child).
struct Plan {
  bool namespaces = false;
  bool as_root = false;
  // Where the user is not root, the worker maps its user namespace itself.
  bool maps_itself = false;
  std::string uid_map, gid_map;
  int landlock = 0;  // the ABI, where Landlock is a layer
  std::string staging;
  std::vector<std::string> folders;                             // made in the staging root
  std::vector<std::pair<std::string, std::string>> links;       // name, target
  std::vector<std::pair<std::string, std::string>> binds;       // source, name (file or folder)
  std::vector<bool> bind_is_file;
  std::vector<int> bind_fds;  // room made before the clone
  std::vector<std::pair<std::string, uint64_t>> landlock_rules;  // path, rights
  std::string program;       // opened for the exec where there are no namespaces
  std::string program_inside;
  // What the exec names (the program inside, or "" beside its descriptor),
  // at a place chosen at random: the filter lets only this one through.
  const char* exec_name = nullptr;
  int exec_fd = -1;  // the program's descriptor where there are no namespaces
  int program_copy = -1;  // its unreadable copy, where one could be made
  std::vector<char*> argv, envp;
  std::vector<int> descriptors;
  int sync_fd = -1, error_fd = -1;
  uint64_t memory_bytes = 0, address_space_bytes = 0, file_bytes = 0, threads = 0;
  std::vector<unsigned char> filters;  // room for the filters the parent sends
};

struct ChildFailure {
  int step;
  int error;
};

// Where the child failed: the steps it reports on its error pipe.
enum Step : int {
  kReadPlan = 1, kIds, kMounts, kProc, kPivot, kLimits, kNoNewPrivileges, kLandlock, kFilter, kExec, kDescriptors,
  kMaps,
};

// A step's words, for the start's failure.
const char* step_name(int step);

// The child's whole life: ends in its program, or in _exit(127) with a
// ChildFailure written to plan.error_fd. It reads its filters from
// plan.sync_fd once the parent has mapped its user namespace.
[[noreturn]] void run_child(Plan& plan);

// The folders of the system the worker's libraries and modules come from,
// the program at its own name, and the Landlock rules naming them.
void add_system_view(Plan& plan, const std::string& program);

// Where the worker's root is staged (mounted over in its own mount namespace).
std::string staging_folder();

// The whole of `text` to the file at `path`, in one write, without the heap.
bool write_whole(const char* path, std::string_view text);

}  // namespace kivo_lib::pictures::detail
