#include "app/bridge/local_file_scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

namespace kivo_lib::bridge {
namespace {

using kivo_lib::files::UniqueFd;

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Where the open file lies now, by the kernel's record of the descriptor;
// nothing where /proc cannot tell.
std::optional<std::string> path_of(int fd) {
  char buffer[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

// A descriptor of a regular file with its size; nothing for anything else.
std::optional<ScopedFile> regular_file(UniqueFd fd, std::string_view media_type) {
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return ScopedFile{std::move(fd), static_cast<uint64_t>(st.st_size), std::string(media_type)};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// No SVG: it can carry script, and the scope is for renders and sources.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kMediaTypes = {{
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".avif", "image/avif"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},
    {".mov", "video/quicktime"},
    {".webm", "video/webm"},
    {".mkv", "video/x-matroska"},
}};

}  // namespace

void PickedFiles::remember(const std::string& path) {
  // The user named this file: links on its way are followed once, here.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto real = path_of(fd.get());
  if (!real || real->front() != '/') real = real_path(path);
  if (!real) return;
  std::lock_guard lock(mu_);
  real_paths_[*real] = Identity{st.st_dev, st.st_ino};
}

std::optional<PickedFiles::Identity> PickedFiles::find(const std::string& real_path) const {
  std::lock_guard lock(mu_);
  const auto found = real_paths_.find(real_path);
  if (found == real_paths_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string_view> media_type_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string name = lower(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (const auto& [ext, type] : kMediaTypes) {
    if (name.size() > ext.size() && name.ends_with(ext)) return type;
  }
  return std::nullopt;
}

LocalFileScope::LocalFileScope(std::string app_folder, const PickedFiles& picked)
    : app_folder_(std::move(app_folder)), picked_(picked) {}

std::optional<ScopedFile> LocalFileScope::open(std::string_view path) const {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string given(path);
  if (auto picked = open_picked(given)) return picked;
  return open_in_app_folder(given);
}

std::optional<ScopedFile> LocalFileScope::open_picked(const std::string& path) const {
  // The name only chooses which picked file is meant; what is served is
  // opened at that file's recorded place and checked to lie there still.
  const auto real = real_path(path);
  if (!real) return std::nullopt;
  const auto identity = picked_.find(*real);
  if (!identity) return std::nullopt;
  UniqueFd fd(::open(real->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  if (const auto now = path_of(fd.get())) {
    if (*now != *real) return std::nullopt;
  } else {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_dev != identity->device || st.st_ino != identity->inode)
      return std::nullopt;
  }
  return regular_file(std::move(fd), media_type_of(*real).value_or("application/octet-stream"));
}

std::optional<ScopedFile> LocalFileScope::open_in_app_folder(const std::string& path) const {
  if (app_folder_.empty()) return std::nullopt;
  const auto parts = kivo_lib::files::absolute_components(path);
  if (!parts) return std::nullopt;
  const auto rooted = kivo_lib::files::root_of(*parts, {app_folder_, std::nullopt});
  if (!rooted || rooted->rest.empty()) return std::nullopt;
  for (const std::string& part : rooted->rest)
    if (part.front() == '.') return std::nullopt;
  const auto type = media_type_of(rooted->rest.back());
  if (!type) return std::nullopt;
  const UniqueFd root(::open(rooted->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return std::nullopt;
  return regular_file(kivo_lib::files::open_beneath(root.get(), rooted->rest, O_RDONLY | O_NONBLOCK), *type);
}

}  // namespace kivo_lib::bridge
