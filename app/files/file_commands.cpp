#include "app/files/file_commands.h"

#include "core/integrations/diffusers/python_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "app/files/desktop_opener.h"
#include "app/files/folder_listing.h"
#include "core/db/db.h"
#include "core/files/folder_set_aside.h"
#include "core/files/random_name_suffix.h"
#include "platform/hub/hub_env.h"
#include "platform/json/format.h"

namespace kivo_lib::handlers::files {
namespace {

using kivo_lib::files::ConfinementRoots;
using kivo_lib::files::confine;
using kivo_lib::files::confine_path;
using kivo_lib::files::join_path;
using kivo_lib::files::os_error_debug;
using kivo_lib::files::os_error_text;
using kivo_lib::files::PathUse;
using kivo_lib::files::UniqueFd;
using kivo_core::files::remove_tree_at;

std::string renders_folder(const std::string& app) { return join_path(app, "renders"); }

std::string last_component(const std::string& path) {
  std::string trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name == "." || name == "..") return "";
  return name;
}

// Copies `source` (opened, with its status) into a hidden temporary file in
// the open folder `folder`, with the same permission bits and times, flushed
// to disk, then renamed over `name` there.
kivo::Status copy_into_place(int source, const struct stat& info, int folder, const std::string& name) {
  const std::string temp = "." + name + ".tmp-" + kivo_core::files::random_name_suffix();
  UniqueFd out(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 07777));
  if (!out.valid()) return kivo::make_error(os_error_text(errno));
  const auto fail = [&](int err) {
    ::unlinkat(folder, temp.c_str(), 0);
    return kivo::make_error(os_error_text(err));
  };
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(source, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      done += w;
    }
  }
  if (::fchmod(out.get(), info.st_mode & 07777) != 0) return fail(errno);
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  if (::futimens(out.get(), times) != 0) return fail(errno);
  if (::fsync(out.get()) != 0) return fail(errno);
  if (::close(out.release()) != 0) return fail(errno);
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) return fail(errno);
  UniqueFd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return kivo::Status::success();
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The error of a confined folder that could not be opened.
kivo::Error folder_error(const std::string& path) {
  if (errno == ELOOP) return kivo::make_error(kivo_lib::files::outside_app_folder_text(path));
  return kivo::make_error(os_error_text(errno));
}

// Lists the confined folder through the descriptor its check opened.
kivo::Result<PathList> list_confined(const std::string& path, kivo_lib::files::EntryKind kind) {
  auto roots = confinement_roots();
  if (!roots) return kivo::make_error(roots.error());
  auto confined = confine(PathUse::ListOrCreate, path, *roots);
  if (!confined) return kivo::make_error(confined.error());
  UniqueFd folder = kivo_lib::files::open_create_folder(confined->place, path);
  if (!folder.valid()) return folder_error(path);
  return kivo_lib::files::list_entries_in(std::move(folder), path, kind);
}

}  // namespace

kivo::Result<std::string> app_dir() {
  const auto home = kivo_core::db::home_folder();
  if (!home || home->empty()) return kivo::make_error("Could not retrieve user directories.");
  std::string dir = kivo_core::db::app_dir_for(home);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

kivo::Result<ConfinementRoots> confinement_roots() {
  auto app = app_dir();
  if (!app) return kivo::make_error(app.error());
  ConfinementRoots roots{*app, std::nullopt};
  if (auto hub = kivo::hub::hub_cache_dir()) roots.hub_cache = hub->string();
  return roots;
}

kivo::Result<PathList> list_dir(const std::string& path) {
  return list_confined(path, kivo_lib::files::EntryKind::RegularFiles);
}

kivo::Result<PathList> list_directories(const std::string& path) {
  return list_confined(path, kivo_lib::files::EntryKind::Folders);
}

kivo::Result<PathList> list_app_sub_dir(const std::string& dir, const std::optional<std::string>& sub_dir) {
  auto app = app_dir();
  if (!app) return kivo::make_error("No render dir " + app.error());
  std::string path = join_path(*app, dir);
  if (sub_dir) path = join_path(path, *sub_dir);
  auto listed = list_dir(path);
  if (!listed) return kivo::make_error("No render dir " + listed.error());
  return listed;
}

kivo::Result<PathList> list_render_dir(const std::optional<std::string>& sub_dir) {
  return list_app_sub_dir("renders", sub_dir);
}

kivo::Result<PathList> list_loras_dir(const std::optional<std::string>& sub_dir) {
  return list_app_sub_dir("loras", sub_dir);
}

kivo::Result<PathList> list_render_directories(bool full) {
  auto app = app_dir();
  if (!app) return kivo::make_error(app.error());
  auto folders = list_directories(join_path(*app, "renders/"));
  if (!folders || full) return folders;
  for (std::string& folder : *folders) folder = last_component(folder);
  return folders;
}

kivo::Result<std::string> move_to_project(const std::string& file, const std::string& project) {
  auto roots = confinement_roots();
  if (!roots) return kivo::make_error(roots.error());
  auto source = confine(PathUse::RenderFile, file, *roots);
  if (!source) return kivo::make_error(source.error());
  const std::string& name = source->place.name;

  const std::string renders = renders_folder(roots->app_folder);
  const std::string folder = project == "/" ? renders : join_path(renders, project);
  auto target = confine(PathUse::RenderFolder, folder, *roots);
  if (!target) return kivo::make_error(target.error());
  const UniqueFd target_folder = target->place.open(O_PATH | O_DIRECTORY);
  if (!target_folder.valid()) return folder_error(folder);

  if (auto moved = move_file_at(source->place.folder.get(), name, target_folder.get(), name); !moved)
    return kivo::make_error(moved.error());
  return join_path(folder, name);
}

kivo::Status move_file(const std::string& source, const std::string& destination, bool force_copy) {
  const UniqueFd from(::open(folder_of(source).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!from.valid()) return kivo::make_error(os_error_text(errno));
  const UniqueFd to(::open(folder_of(destination).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!to.valid()) return kivo::make_error(os_error_text(errno));
  return move_file_at(from.get(), last_component(source), to.get(), last_component(destination), force_copy);
}

kivo::Status move_file_at(int source_folder, const std::string& source, int target_folder, const std::string& target,
                          bool force_copy) {
  if (source.empty() || target.empty()) return kivo::make_error(os_error_text(EINVAL));
  struct stat info {};
  if (::fstatat(source_folder, source.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return kivo::make_error(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return kivo::make_error(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return kivo::make_error("not a regular file: " + source);

  // Moved onto itself: nothing to do, and a copy would truncate it.
  struct stat existing {};
  if (::fstatat(target_folder, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      existing.st_dev == info.st_dev && existing.st_ino == info.st_ino)
    return kivo::Status::success();

  if (!force_copy) {
    if (::renameat(source_folder, source.c_str(), target_folder, target.c_str()) == 0) return kivo::Status::success();
    if (errno != EXDEV) return kivo::make_error(os_error_text(errno));
  }
  const UniqueFd in = kivo_lib::files::open_at(source_folder, source, O_RDONLY | O_NONBLOCK, false);
  if (!in.valid()) return kivo::make_error(os_error_text(errno));
  if (::fstat(in.get(), &info) != 0) return kivo::make_error(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return kivo::make_error("not a regular file: " + source);
  if (auto copied = copy_into_place(in.get(), info, target_folder, target); !copied) return copied;
  // The file is in its new place; a source that cannot be removed stays too.
  ::unlinkat(source_folder, source.c_str(), 0);
  return kivo::Status::success();
}

kivo::Result<std::string> create_render_project(const std::string& project) {
  auto roots = confinement_roots();
  if (!roots) return kivo::make_error(roots.error());
  const std::string path = join_path(join_path(roots->app_folder, "renders/"), project);
  auto confined = confine(PathUse::RenderFolder, path, *roots);
  if (!confined) return kivo::make_error(confined.error());
  if (!kivo_lib::files::open_create_folder(confined->place, path).valid()) return folder_error(path);
  return path;
}

kivo::Status delete_render_file(const std::string& file) {
  auto roots = confinement_roots();
  if (!roots) return kivo::make_error(roots.error());
  const std::string path = join_path(join_path(roots->app_folder, "renders/"), file);
  auto confined = confine(PathUse::RenderFile, path, *roots);
  if (!confined) {
    const std::string refused = kivo_lib::files::outside_app_folder_text(path);
    if (confined.error() == refused) return kivo::make_error(refused);
    return kivo::Status::success();
  }
  ::unlinkat(confined->place.folder.get(), confined->place.name.c_str(), 0);
  return kivo::Status::success();
}

kivo::Status delete_file(const std::string& path) {
  auto roots = confinement_roots();
  if (!roots) return kivo::make_error(roots.error());
  auto confined = confine(PathUse::Delete, path, *roots);
  if (!confined) return kivo::make_error(confined.error());
  if (::unlinkat(confined->place.folder.get(), confined->place.name.c_str(), 0) != 0)
    return kivo::make_error(os_error_text(errno));
  return kivo::Status::success();
}

kivo::Status delete_directory(const std::string& path) {
  auto roots = confinement_roots();
  if (!roots) return kivo::make_error(roots.error());
  auto confined = confine(PathUse::Delete, path, *roots);
  if (!confined) return kivo::make_error(confined.error());
  const int folder = confined->place.folder.get();
  const std::string& name = confined->place.name;
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return kivo::make_error(os_error_text(errno));
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return kivo::make_error(os_error_text(ENOTDIR));
  if (const int err = remove_tree_at(folder, name); err != 0) return kivo::make_error(os_error_text(err));
  return kivo::Status::success();
}

kivo::Result<FileMetadata> file_metadata(const std::string& path) {
  auto file = kivo_lib::files::open_readable(path);
  if (!file) return kivo::make_error(file.error());
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return kivo::make_error(os_error_text(errno));
  return FileMetadata{static_cast<uint64_t>(st.st_size)};
}

kivo::Status open_file_in_app(const std::string& path) {
  const auto failed = [&](const std::string& why) {
    return kivo::make_error("An error occurred when opening '" + path + "': " + why);
  };
  auto roots = confinement_roots();
  if (!roots) return failed(roots.error());
  auto allowed = confine_path(PathUse::Open, path, *roots);
  if (!allowed) return failed(allowed.error());
  if (auto opened = kivo_lib::files::open_with_default_app(*allowed); !opened) return failed(opened.error());
  return kivo::Status::success();
}

kivo::Status open_finder(const std::string& path) {
  std::cout << "Opening in Finder: " << kivo::json::debug_quoted(path) << std::endl;
  const auto failed = [&](const std::string& why) {
    return kivo::make_error("Failed to reveal '" + path + "' in Finder: " + why);
  };
  auto roots = confinement_roots();
  if (!roots) return failed(roots.error());
  auto allowed = confine_path(PathUse::Open, path, *roots);
  if (!allowed) return failed(allowed.error());
  if (auto shown = kivo_lib::files::reveal_in_file_manager(*allowed); !shown) return failed(shown.error());
  return kivo::Status::success();
}

kivo::Status reset_venv() {
  auto app = app_dir();
  if (!app) return kivo::make_error("The Python environment could not be removed: " + app.error());
  const std::string venv = join_path(*app, ".venv");
  const UniqueFd app_folder(::open(app->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!app_folder.valid() || ::fstatat(app_folder.get(), ".venv", &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  // A running script uses the environment: it stays until the run ends.
  // Renamed aside in one step first, so a kill mid-way leaves no half
  // environment at ".venv"; the next start removes what stays aside.
  int err = 0;
  const bool removed = kivo_core::integrations::diffusers::python::reset_environment([&] {
    std::cout << "remove venv " << kivo::json::debug_quoted(venv) << std::endl;
    err = kivo_core::files::remove_folder_in_one_step(app_folder.get(), ".venv");
    if (err != 0) std::cout << os_error_debug(err) << std::endl;
  });
  if (!removed) {
    const std::string why = "The Python environment is in use by a render and was not removed";
    std::cout << why << std::endl;
    return kivo::make_error(why);
  }
  if (err != 0 && err != ENOENT) {
    return kivo::make_error("The Python environment " + kivo::json::debug_quoted(venv) +
                            " could not be removed: " + os_error_text(err));
  }
  return {};
}

}  // namespace kivo_lib::handlers::files
