// The two system-call filters a worker loads before its program runs, each
// holding on its own: libseccomp's rules (what reaches beyond the worker or
// changes a file is refused) and a list filter (what an argument may be, out
// of a list: fcntl's and ioctl's requests, the sockets it may send on).
// Both come as classic BPF programs, made by KIVO once the worker's process
// id is known. Internal to the confinement (worker_confinement.h).
#pragma once

#include <sys/types.h>

#include <vector>

#include "platform/result.h"

namespace kivo_lib::pictures::detail {

// What the filters are made from.
struct FilterPlan {
  pid_t self = 0;  // the worker as it sees itself
  bool namespaces = false;
  bool landlock = false;
  const char* exec_name = nullptr;
  int exec_fd = -1;
  std::vector<int> sockets;  // the worker's descriptors it may send on
};

// The rules: everything a picture library does is allowed; what reaches
// beyond the worker or changes a file is refused with EPERM (ENOSYS where
// the C library then takes an older call). Each holds without the other
// layers.
kivo::Result<std::vector<unsigned char>> make_rules(const FilterPlan& plan);

// The lists: fcntl's and ioctl's requests, and the descriptors it may send on.
kivo::Result<std::vector<unsigned char>> make_lists(const FilterPlan& plan);

}  // namespace kivo_lib::pictures::detail
