#include "app/files/beneath_path.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "app/files/app_folder.h"

namespace kivo_lib::files {
namespace {

std::mutex hook_mu;
std::function<void(const std::string&)> step_hook;
std::atomic<bool> stepwise_only{false};
std::atomic<bool> openat2_missing{false};

void after_step(std::span<const std::string> parts, size_t opened) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(hook_mu);
    hook = step_hook;
  }
  if (!hook) return;
  std::string joined;
  for (size_t i = 0; i < opened; ++i) {
    if (i) joined += '/';
    joined += parts[i];
  }
  const int saved = errno;
  hook(joined);
  errno = saved;
}

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool is_link_at(int folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// -1 with errno ENOSYS when the kernel has no openat2.
int openat2_beneath(int root, const std::string& path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>((flags & ~O_NOFOLLOW) | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

std::string joined_path(const std::vector<std::string>& parts, size_t count) {
  if (count == 0) return "/";
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "/" + parts[i];
  return out;
}

std::optional<std::vector<std::string>> real_components(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return absolute_components(real.get());
}

bool has_prefix(const std::vector<std::string>& parts, const std::vector<std::string>& prefix) {
  if (prefix.size() > parts.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (parts[i] != prefix[i]) return false;
  return true;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::vector<std::string>> absolute_components(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

UniqueFd open_at(int folder, const std::string& name, int flags, bool follow, mode_t mode) {
  if (!plain_name(name) && !(follow && name == ".")) {
    errno = EINVAL;
    return UniqueFd();
  }
  UniqueFd fd(::openat(folder, name.c_str(), flags | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW), mode));
  if (follow) return fd;
  if (!fd.valid()) {
    // O_NOFOLLOW meets a link with ELOOP, or with ENOTDIR when O_DIRECTORY
    // is asked for too.
    const int err = errno;
    errno = (err == ENOTDIR || err == ELOOP) && is_link_at(folder, name) ? ELOOP : err;
    return fd;
  }
  if (flags & O_PATH) {
    // O_PATH with O_NOFOLLOW opens the link itself.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return UniqueFd();
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return UniqueFd();
    }
  }
  return fd;
}

UniqueFd open_beneath(int root, std::span<const std::string> parts, int flags, mode_t mode) {
  if (parts.empty()) return open_at(root, ".", flags, true, mode);
  for (const std::string& part : parts) {
    if (!plain_name(part)) {
      errno = EINVAL;
      return UniqueFd();
    }
  }
  if (!stepwise_only.load() && !openat2_missing.load()) {
    std::string path;
    for (const std::string& part : parts) path += (path.empty() ? "" : "/") + part;
    const int fd = openat2_beneath(root, path, flags, mode);
    if (fd >= 0) {
      UniqueFd opened(fd);
      if (flags & O_PATH) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return UniqueFd();
        if (S_ISLNK(st.st_mode)) {
          errno = ELOOP;
          return UniqueFd();
        }
      }
      after_step(parts, parts.size());
      return opened;
    }
    if (errno != ENOSYS) return UniqueFd();
    openat2_missing.store(true);
  }
  UniqueFd folder;
  int current = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next = open_at(current, parts[i], O_PATH | O_DIRECTORY, false);
    if (!next.valid()) return next;
    folder = std::move(next);
    current = folder.get();
    after_step(parts, i + 1);
  }
  UniqueFd last = open_at(current, parts.back(), flags, false, mode);
  if (last.valid()) after_step(parts, parts.size());
  return last;
}

std::optional<RootedPath> root_of(const std::vector<std::string>& parts, const ConfinementRoots& roots) {
  struct Root {
    std::optional<RootKind> kind;  // none: the config folder
    std::string_view sub;
    std::vector<std::string> parts;
  };
  std::vector<Root> known;
  const auto add = [&](std::optional<RootKind> kind, std::string_view sub, const std::string& path) {
    auto given = absolute_components(path);
    if (!given) return;
    known.push_back(Root{kind, sub, *given});
    if (auto real = real_components(path); real && *real != *given) known.push_back(Root{kind, sub, *real});
  };
  add(RootKind::AppFolder, {}, roots.app_folder);
  for (std::string_view sub : kAppSubFolders) {
    const std::string path = roots.app_folder + "/" + std::string(sub);
    add(sub == kConfigFolder ? std::nullopt : std::optional<RootKind>(RootKind::AppSubFolder), sub, path);
  }
  if (roots.hub_cache) add(RootKind::HubCache, {}, *roots.hub_cache);

  const Root* deepest = nullptr;
  for (const Root& root : known) {
    if (has_prefix(parts, root.parts) && (!deepest || root.parts.size() > deepest->parts.size())) deepest = &root;
  }
  if (!deepest || !deepest->kind) return std::nullopt;
  RootedPath rooted;
  rooted.kind = *deepest->kind;
  rooted.sub = deepest->sub;
  rooted.root = joined_path(deepest->parts, deepest->parts.size());
  rooted.rest.assign(parts.begin() + static_cast<long>(deepest->parts.size()), parts.end());
  return rooted;
}

UniqueFd Place::open(int flags, mode_t mode) const { return open_at(folder.get(), name, flags, is_root, mode); }

Place place_of(const RootedPath& path) {
  Place place;
  if (path.rest.empty()) {
    const size_t slash = path.root.rfind('/');
    const std::string parent = slash == 0 ? "/" : path.root.substr(0, slash);
    place.folder = UniqueFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    place.name = path.root == "/" ? "." : path.root.substr(slash + 1);
    place.is_root = true;
    return place;
  }
  UniqueFd root(::open(path.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return place;
  place.folder = open_beneath(root.get(), std::span(path.rest).first(path.rest.size() - 1), O_PATH | O_DIRECTORY);
  place.name = path.rest.back();
  return place;
}

namespace beneath_testing {

void set_step_hook(std::function<void(const std::string& opened)> hook) {
  std::lock_guard lock(hook_mu);
  step_hook = std::move(hook);
}

void set_stepwise(bool on) { stepwise_only.store(on); }

bool kernel_has_openat2() {
  if (openat2_missing.load()) return false;
  const int fd = openat2_beneath(AT_FDCWD, ".", O_PATH, 0);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  return errno != ENOSYS;
}

}  // namespace beneath_testing

}  // namespace kivo_lib::files
