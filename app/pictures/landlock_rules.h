// Landlock's interface as a worker's start uses it: the ruleset and rule
// structs, the system calls, the rights a ruleset handles for each ABI, and
// the ABI this kernel (or a test, per process) offers. Internal to the
// confinement (worker_confinement.h).
#pragma once

#include <cstdint>

namespace kivo_lib::pictures::detail {

// Landlock's interface, written out here: the system's headers may predate
// the fields a newer kernel offers (network, scopes).
struct LandlockRulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};
struct [[gnu::packed]] LandlockPathBeneath {
  uint64_t allowed_access;
  int32_t parent_fd;
};
inline constexpr long kLandlockCreateRuleset = 444;
inline constexpr long kLandlockAddRule = 445;
inline constexpr long kLandlockRestrictSelf = 446;
inline constexpr uint32_t kLandlockRulesetVersion = 1;
inline constexpr int kLandlockRulePathBeneath = 1;
inline constexpr uint64_t kFsExecute = 1 << 0;
inline constexpr uint64_t kFsReadFile = 1 << 2;
inline constexpr uint64_t kFsReadDir = 1 << 3;

// With namespaces the worker's root is what it may read: Landlock takes
// every kind of write (the worker is the user in its user namespace, and
// may reopen what it is handed) and execution. Without, reads too.
uint64_t landlock_handled(int abi, bool namespaces);

// The kernel's, or less where KIVO_PICTURE_LANDLOCK_ABI says (tests take a
// kernel's layers that way, per process).
int landlock_abi();

}  // namespace kivo_lib::pictures::detail
