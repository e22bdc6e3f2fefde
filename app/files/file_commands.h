// The file browser's commands on the app folder: listings (app_dir,
// list_dir, list_directories, list_app_sub_dir and its renders and loras
// forms, list_render_directories), render projects and files
// (move_to_project, create_render_project, delete_render_file, delete_file,
// delete_directory, file_metadata), handing a path to the desktop
// (open_file_in_app, open_finder) and removing the Python environment
// (reset_venv). Every path is checked by path_confinement before anything
// happens, and the command then acts on the descriptors that check opened;
// the error texts are the ones the interface shows unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/files/path_confinement.h"
#include "platform/result.h"

namespace kivo_lib::handlers::files {

using PathList = std::vector<std::string>;

// The app folder without a trailing "/"; fails with "Could not retrieve user
// directories." when no home folder is known.
kivo::Result<std::string> app_dir();

// The app folder and the hub cache, as the confinement check needs them.
kivo::Result<kivo_lib::files::ConfinementRoots> confinement_roots();

kivo::Result<PathList> list_dir(const std::string& path);
kivo::Result<PathList> list_directories(const std::string& path);
// list_dir of the app folder joined with `dir` and then `sub_dir`; errors
// read "No render dir {}".
kivo::Result<PathList> list_app_sub_dir(const std::string& dir, const std::optional<std::string>& sub_dir);
kivo::Result<PathList> list_render_dir(const std::optional<std::string>& sub_dir);
kivo::Result<PathList> list_loras_dir(const std::optional<std::string>& sub_dir);
// The project folders, newest first: full paths, or bare names.
kivo::Result<PathList> list_render_directories(bool full);

// Moves the file into the project folder ("/" is the renders folder
// itself; a full path of a project folder is used as it is) and answers its
// new path. A rename keeps the file's time; across file systems the file is
// copied, flushed and renamed into place before the source goes.
kivo::Result<std::string> move_to_project(const std::string& file, const std::string& project);
kivo::Result<std::string> create_render_project(const std::string& project);
// Failures other than a refused path are ignored.
kivo::Status delete_render_file(const std::string& file);
kivo::Status delete_file(const std::string& path);
// A symbolic link is removed itself; links inside are never followed.
kivo::Status delete_directory(const std::string& path);

struct FileMetadata {
  uint64_t size = 0;
};
kivo::Result<FileMetadata> file_metadata(const std::string& path);

kivo::Status open_file_in_app(const std::string& path);
kivo::Status open_finder(const std::string& path);
// Renames ".venv" aside in one step, then removes it: a cut leaves it whole
// or gone (the next start removes what stays aside). No ".venv" is success;
// a removal that failed or was refused (a render uses it) answers why.
kivo::Status reset_venv();

// Moves `source` to `destination` (both file paths); `force_copy` takes the
// path used across file systems (tests).
kivo::Status move_file(const std::string& source, const std::string& destination, bool force_copy = false);

// move_file from `source` in the open folder `source_folder` to `target` in
// `target_folder`; a link at `source` is not moved.
kivo::Status move_file_at(int source_folder, const std::string& source, int target_folder, const std::string& target,
                          bool force_copy = false);

}  // namespace kivo_lib::handlers::files
