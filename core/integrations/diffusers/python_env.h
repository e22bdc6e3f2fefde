// The private Python environment of the generation scripts: the resources
// installed with the program (found beside the executable and under
// <prefix>/share/kivo, never in the working directory), the one-time set-up
// of "<app folder>/.venv" by resources/scripts/setup-linux.sh, and the
// environment block a child runs with (VIRTUAL_ENV, PATH, PYTHONPATH and the
// PyTorch allocator variables), built without touching the program's own
// environment.
//
// The environment counts as set up only when it holds the marker the set-up
// script writes last, before it renames its finished work folder to ".venv":
// one without it (a set-up or a removal that was cut short, or one made
// before the marker existed) is removed and set up again. Runs hold the
// environment shared; reset_environment takes it exclusively and refuses
// while a run is active. A set-up that fails is tried again by the next run,
// and so is one after a reset.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace kivo_core::integrations::diffusers {

// Where resources are looked for; the running executable's path when unset.
struct ResourceRoots {
  std::optional<std::string> executable;
};

// The first existing candidate of `relative`, made absolute with links
// resolved: <exe folder>/R, <exe folder>/../R, <exe folder>/../../R,
// <exe folder>/../share/kivo/R. Else "Could not find resource: <R>".
kivo::Result<std::string> find_resource_path(const std::string& relative, const ResourceRoots& roots = {});

namespace python {

// "<home>/KIVO" (no trailing separator); none without a home folder, after
// printing "Could not retrieve user directories.".
std::optional<std::string> app_dir();

// The environment's folder in the app folder, the marker file in it that a
// whole set-up leaves (resources/scripts/setup-linux.sh writes it), and the
// prefix of the script's work folders beside it.
inline constexpr const char* kVenvName = ".venv";
inline constexpr const char* kSetUpMarker = ".kivo-setup-complete";
inline constexpr std::string_view kSetUpWorkPrefix = ".venv.setup-";

// True when `venv` holds the marker of a whole set-up.
bool set_up_whole(const std::string& venv);

// What a killed reset or set-up left in the open app folder: the folders set
// aside from ".venv" and the set-up script's work folders, which are set
// aside here first (a set-up of an ended process can never finish there).
// Answers the aside names, for remove_tree_at. Call it only while no other
// process of the app folder runs and before this one can start a set-up.
std::vector<std::string> set_aside_leftovers(int app_folder);

// Creates the environment once per process (again after a failure or a
// reset); concurrent first callers wait for the one set-up.
kivo::Status ensure_venv_active(const ResourceRoots& roots = {});

// The environment variables of a child that runs in the environment at
// `venv`: the program's environment with VIRTUAL_ENV, PATH (bin folder
// first), PYTHONPATH (the lib folder's last python* site-packages) and the
// PyTorch allocator variables copied into each other.
std::vector<std::string> child_environment(const std::string& venv);

// Held by a run for as long as it uses the environment.
class VenvUse {
 public:
  VenvUse();
  ~VenvUse();
  VenvUse(const VenvUse&) = delete;
  VenvUse& operator=(const VenvUse&) = delete;
};

// Deletes the environment with `remove` unless a run is active (then false,
// nothing removed); the next run sets the environment up again.
bool reset_environment(const std::function<void()>& remove);

}  // namespace python
}  // namespace kivo_core::integrations::diffusers
