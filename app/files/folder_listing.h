// Folder listings of the file browser and the hub commands: the visible
// regular files or sub-folders of a folder, newest first, the folder created
// one level deep when missing; with the path joining and the system error
// texts every file command answers.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/files/beneath_path.h"
#include "platform/result.h"

namespace kivo_lib::files {

// `base` joined with `component` by the usual path rules: a component that
// begins with "/" replaces the base, an empty one leaves the base with a
// trailing "/", and no separator is doubled.
std::string join_path(std::string_view base, std::string_view component);

// "Permission denied (os error 13)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }".
std::string os_error_debug(int err);

// Creates the folder when it is missing (that level only) with `mode`
// before the umask; the error is the system's text.
kivo::Status create_dir_if_missing(const std::string& path, mode_t mode);

// The names in the folder. When it cannot be opened, prints "Setting up
// creating {}", creates that one level with `mode` (before the umask),
// prints "Created res " with the outcome and tries again; the second failure
// is the error.
kivo::Result<std::vector<std::string>> try_read_create_dir(const std::string& path, mode_t mode = 0777);

enum class EntryKind { RegularFiles, Folders };

struct ListingOptions {
  // Called between reading an entry's name and reading its metadata; tests
  // use it to remove the entry in that window.
  std::function<void(const std::string& name)> before_metadata;
};

// The caller's path joined with each entry name, kept when the entry itself
// (not followed) is of `kind` and its name does not begin with "."; ordered
// by age in whole seconds, newest first, ties in folder order. An entry gone
// before its metadata is read is left out, as is a name that is not UTF-8
// (with a printed line); a time in the future counts as age 0. A missing
// folder is created first (see try_read_create_dir).
kivo::Result<std::vector<std::string>> list_entries(const std::string& path, EntryKind kind,
                                                    const ListingOptions& options = {});

// The folder `place` names, opened for reading. When it cannot be opened,
// prints "Setting up creating {path}", creates that one level in the place's
// folder with `mode` (before the umask), prints "Created res " with the
// outcome and tries again. A link there is refused with ELOOP and nothing is
// created (unless it is one of the roots). Invalid with errno on failure.
UniqueFd open_create_folder(const Place& place, const std::string& path, mode_t mode = 0777);

// list_entries of a folder already opened (`folder`, read from its start);
// `path` is what the names are joined to.
kivo::Result<std::vector<std::string>> list_entries_in(UniqueFd folder, const std::string& path, EntryKind kind,
                                                       const ListingOptions& options = {});

// list_entries for regular files and for folders.
kivo::Result<std::vector<std::string>> list_dir(const std::string& path);
kivo::Result<std::vector<std::string>> list_directories(const std::string& path);

}  // namespace kivo_lib::files
