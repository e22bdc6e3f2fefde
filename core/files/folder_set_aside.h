// Removal of a folder that a kill cannot leave half done where the folder
// was: it is first renamed, in one step, to a name beside it
// ("<name>.removing-<hex>"), then emptied and removed there. What a killed
// process left aside is found by that name and removed later. Everything
// works on open folders (no path is looked up twice) and no symbolic link is
// followed: a link inside is removed itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo_core::files {

inline constexpr std::string_view kSetAsideInfix = ".removing-";

// True for "<name>.removing-" followed by 1 to 64 ASCII letters or digits.
bool is_set_aside_name(std::string_view candidate, std::string_view name);

struct SetAside {
  std::string name;  // the new name, when error is 0
  int error = 0;     // errno; ENOENT when there was nothing to set aside
};

// Renames `name` in the open folder `folder` (O_PATH will do) to a fresh
// aside name of `aside_of` (`name` when empty), never over an existing
// entry, and flushes the folder.
SetAside set_aside_at(int folder, const std::string& name, std::string_view aside_of = {});

// Removes `name` in the open folder `folder` with everything in it, never
// following a link (a link at `name` is removed itself). Answers 0 or the
// first errno; what was removed stays removed.
int remove_tree_at(int folder, const std::string& name);

// set_aside_at, then remove_tree_at of the aside name: 0 or errno (ENOENT
// when there is no `name`). Killed at any moment, it leaves `name` whole or
// gone, and at most an aside folder.
int remove_folder_in_one_step(int folder, const std::string& name);

// The entries of the open folder `folder` whose names `accept` takes
// (sorted); links are listed too. An unreadable folder lists nothing.
std::vector<std::string> entries_named(int folder, bool (*accept)(std::string_view name));

}  // namespace kivo_core::files
