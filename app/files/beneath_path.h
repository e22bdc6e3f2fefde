// Paths opened beneath a folder through descriptors, so the file a command
// checks is the file it then uses: every component below a root is opened
// without following a symbolic link (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has it, else one component at a time
// with O_NOFOLLOW), and the command acts on the descriptors it got (the *at
// calls, fdopendir, fstat). A folder swapped for a link between two steps
// can then never lead the command outside its root.
//
// The roots are the app folder, its sub-folders (which count wherever they
// are linked to: "renders" may live on a larger disk) and the hub cache; a
// path names them in the form it was configured with or by their real
// places. The roots' own paths are the user's and are opened by name.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_lib::files {

// Owns one descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The components of an absolute path, empty and "." ones dropped; nothing
// for a path that is empty, relative, holds NUL or has a ".." component.
std::optional<std::vector<std::string>> absolute_components(std::string_view path);

// Opens `parts` (plain names) beneath the open folder `root` with `flags`
// (O_CLOEXEC added), following no symbolic link at any component, the last
// included. No parts: the root itself, opened again with `flags`. On failure
// the descriptor is invalid and errno tells why: ELOOP when a link was met,
// EINVAL for a part that is not a plain name.
UniqueFd open_beneath(int root, std::span<const std::string> parts, int flags, mode_t mode = 0);

// Opens `name` in the open folder `folder` with `flags` (O_CLOEXEC added);
// `follow` false refuses a link there with ELOOP, also for O_PATH.
UniqueFd open_at(int folder, const std::string& name, int flags, bool follow, mode_t mode = 0);

struct ConfinementRoots {
  std::string app_folder;                // the app folder, with or without a trailing "/"
  std::optional<std::string> hub_cache;  // where the model manager deletes, when known
};

enum class RootKind { AppFolder, AppSubFolder, HubCache };

// An absolute path split at the root it lies under.
struct RootedPath {
  RootKind kind = RootKind::AppFolder;
  std::string_view sub;           // the sub-folder's name (AppSubFolder)
  std::string root;               // the root's path, as the path names it
  std::vector<std::string> rest;  // the components beneath it
};

// The deepest root `parts` lie under; nothing when under none, and for the
// config folder and anything in it (databases and tokens are never reached).
std::optional<RootedPath> root_of(const std::vector<std::string>& parts, const ConfinementRoots& roots);

// A rooted path as the folder that holds its last component and that name.
// The root itself is held by its parent folder and may be a link (followed);
// any other name is held by a folder opened beneath the root.
struct Place {
  UniqueFd folder;  // O_PATH
  std::string name;
  bool is_root = false;

  // Opens the name itself; a link is refused (ELOOP) unless it is the root.
  UniqueFd open(int flags, mode_t mode = 0) const;
};

// errno on failure (the folder invalid).
Place place_of(const RootedPath& path);

namespace beneath_testing {

// Called after every open of open_beneath that succeeded, with the parts
// opened so far joined by "/"; a test changes the tree there to play a swap
// between a check and a use, or between two steps. Empty: none.
void set_step_hook(std::function<void(const std::string& opened)> hook);

// One component at a time even where openat2 exists.
void set_stepwise(bool on);

// Whether the running kernel has openat2 (false after it answered ENOSYS).
bool kernel_has_openat2();

}  // namespace beneath_testing

}  // namespace kivo_lib::files
