// The app folder ("KIVO" in the home folder) and its sub-folders, created at
// start-up before the databases (which live in "config") are opened.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "app/files/beneath_path.h"
#include "platform/result.h"

namespace kivo_lib::files {

// Created in this order.
inline constexpr std::array<std::string_view, 9> kAppSubFolders = {
    "renders", "img2img", "temp", "resized", "config", "network-renders", "network-img2img", "models", "loras"};

// Holds the databases and token files: owner-only.
inline constexpr std::string_view kConfigFolder = "config";

// Opens the app folder's own sub-folder `name` (one of kAppSubFolders) to
// write into: the app folder by its path, which is the user's, the
// sub-folder beneath it without following a link, made when missing. A link
// or anything but a folder there is refused ("{path} is not a folder of the
// app folder: a link or another file is in its place"), so what a link
// points to is never written.
kivo::Result<UniqueFd> open_app_sub_folder(const std::string& app_folder, std::string_view name);

// Lists the folder; when it cannot be read, creates that one folder (not its
// parents) with `mode` (before the umask) and lists it again. Stops the
// process when the folder can still not be read. Prints "Setting up creating
// {}" and "Created res {}" when it creates.
std::vector<std::string> read_create_dir(const std::string& path, mode_t mode = 0777);

// Creates the app folder and the sub-folders under `app_folder`; the config
// folder is made owner-only, also when it already exists with wider bits.
void setup_app_dir_at(const std::string& app_folder);

// setup_app_dir_at(app_dir()).
void setup_app_dir();

}  // namespace kivo_lib::files
