/*
 * Finds the Landlock version to use and the file system rights a ruleset handles under it, as bit
 * masks worked out from that version.
 */
#include "app/pictures/landlock_rules.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kivo_lib::pictures::detail {
namespace {

// Each mask covers just the rights its ABI knows, since the kernel rejects unknown bits. ABI 4
// added none for files, so it shares ABI 3's 15.
uint64_t landlock_fs_rights(int abi) {
  if (abi >= 5) return (uint64_t{1} << 16) - 1;
  if (abi >= 3) return (uint64_t{1} << 15) - 1;
  if (abi >= 2) return (uint64_t{1} << 14) - 1;
  return (uint64_t{1} << 13) - 1;
}

}  // namespace

uint64_t landlock_handled(int abi, bool namespaces) {
  const uint64_t all = landlock_fs_rights(abi);
  // A handled right is denied unless a rule grants it; reads left out here need no rule.
  return namespaces ? all & ~(kFsReadFile | kFsReadDir) : all;
}

int landlock_abi() {
  // With this flag the call returns the ABI instead of making a ruleset; an error counts as 0, no
  // Landlock.
  const long abi = ::syscall(kLandlockCreateRuleset, nullptr, 0, kLandlockRulesetVersion);
  int offered = abi < 0 ? 0 : static_cast<int>(abi);
  if (const char* cap = std::getenv("KIVO_PICTURE_LANDLOCK_ABI"); cap && *cap) {
    int most = 0;
    const std::string_view text = cap;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), most);
    // The cap can only lower: with 6 offered, "3" gives 3 and "9" gives 6, while "3x" or "-1" is
    // ignored.
    if (ec == std::errc() && end == text.data() + text.size() && most >= 0) offered = std::min(offered, most);
  }
  return offered;
}

}  // namespace kivo_lib::pictures::detail
