// Removal of the temporary files that a killed writer left behind (a program
// killed between creating a temporary file and renaming it into place), and of
// the scratch folders a killed download left. Only regular files and folders
// whose names the given patterns accept are removed; symbolic links are never
// followed, so nothing outside the given folder is touched.
// Run it only while no other writer can be at work in the folder: a file
// being written looks exactly like a left-over one.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_core::files {

// Accepts the base names of temporary files.
using TempNamePredicate = std::function<bool(std::string_view name)>;

struct TempCleanupOutcome {
  std::vector<std::string> removed;   // paths of the removed files
  std::vector<std::string> problems;  // "<path>: <operating-system error>"
};

// Sub-folders deeper than this below the given folder are not searched.
inline constexpr int kTempCleanupMaxDepth = 32;

// Removes every regular file under `folder` (its sub-folders included) whose
// name `is_temp` accepts, and every folder whose name `is_temp_folder`
// accepts with all it holds (a link in it is removed, never followed). A
// missing folder is no problem; a folder or file that cannot be read or
// removed is reported and the search goes on.
TempCleanupOutcome remove_leftover_temp_files(const std::string& folder, const TempNamePredicate& is_temp,
                                              const TempNamePredicate& is_temp_folder = nullptr);

}  // namespace kivo_core::files
