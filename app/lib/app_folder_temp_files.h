// The start-up sweep of the app folder: removes the temporary files that an
// earlier process of this app folder left when it was killed mid-write (atomic
// replacements of pictures, videos and settings files, downloads of network
// renders, with the staging folders they arrive in). Only names of the
// program's own temporary-file patterns are removed, only in the sub-folders
// the program writes to, and no symbolic link is followed.
#pragma once

#include <string>
#include <string_view>

namespace kivo_lib {

// The app folder's sub-folders that are searched, with their own sub-folders.
inline constexpr std::string_view kFoldersWithTempFiles[] = {
    "renders", "img2img", "temp", "resized", "config", "network-renders", "network-img2img"};

// True for a name of one of the program's temporary-file patterns.
bool is_program_temp_name(std::string_view name);

// Removes the left-over temporary files under `app_folder` and prints a line
// on stderr for each one that cannot be removed. Call it only while no other
// process of this app folder can run (start-up holds the database locks
// first) and before this process starts any writer.
void remove_app_folder_temp_files(const std::string& app_folder);

}  // namespace kivo_lib
