#include "app/files/app_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <iostream>

#include "app/files/folder_listing.h"
#include "core/db/db.h"
#include "platform/fatal.h"

namespace kivo_lib::files {
namespace {

constexpr mode_t kOwnerOnly = 0700;

// Removes group and other bits from an existing folder.
void restrict_to_owner(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return;
  if ((info.st_mode & 077) == 0) return;
  if (chmod(path.c_str(), info.st_mode & kOwnerOnly) != 0) {
    std::cout << "could not make " << path << " private: " << os_error_text(errno) << "\n";
  }
}

}  // namespace

std::vector<std::string> read_create_dir(const std::string& path, mode_t mode) {
  auto names = try_read_create_dir(path, mode);
  if (!names) kivo::fatal("Could not read or create the folder " + path + ": " + names.error());
  return std::move(*names);
}

void setup_app_dir_at(const std::string& app_folder) {
  read_create_dir(app_folder);
  for (std::string_view name : kAppSubFolders) {
    const std::string path = (std::filesystem::path(app_folder) / name).string();
    if (name == kConfigFolder) {
      read_create_dir(path, kOwnerOnly);
      restrict_to_owner(path);
    } else {
      read_create_dir(path);
    }
  }
}

void setup_app_dir() { setup_app_dir_at(kivo_core::db::app_dir()); }

kivo::Result<UniqueFd> open_app_sub_folder(const std::string& app_folder, std::string_view name) {
  const std::string path = (std::filesystem::path(app_folder) / name).string();
  const UniqueFd app(::open(app_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!app.valid()) return kivo::make_error("cannot open " + app_folder + ": " + os_error_text(errno));
  const std::string sub(name);
  UniqueFd folder = open_at(app.get(), sub, O_PATH | O_DIRECTORY, false);
  if (!folder.valid() && errno == ENOENT) {
    if (::mkdirat(app.get(), sub.c_str(), 0777) != 0 && errno != EEXIST) {
      return kivo::make_error("cannot create " + path + ": " + os_error_text(errno));
    }
    folder = open_at(app.get(), sub, O_PATH | O_DIRECTORY, false);
  }
  if (!folder.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return kivo::make_error(path + " is not a folder of the app folder: a link or another file is in its place");
    }
    return kivo::make_error("cannot open " + path + ": " + os_error_text(errno));
  }
  return folder;
}

}  // namespace kivo_lib::files
