#include "platform/hub/hub_cache.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "platform/hub/hub_names.h"

namespace kivo::hub {

namespace fs = std::filesystem;

Error io_error(const std::error_code& ec) { return make_error("I/O error " + ec.message()); }
Error io_error_errno(int err) { return make_error("I/O error " + std::string(std::strerror(err))); }

std::string repo_folder_name(std::string_view repo_id) {
  std::string name = "models--";
  for (char c : repo_id) {
    if (c == '/')
      name += "--";
    else
      name.push_back(c);
  }
  return name;
}

std::string snapshot_link_target(std::string_view file, std::string_view etag) {
  size_t depth = 2;  // "snapshots/<commit>"
  for (char c : file)
    if (c == '/') ++depth;
  std::string target;
  for (size_t i = 0; i < depth; ++i) target += "../";
  return target + "blobs/" + std::string(etag);
}

RepoCache::RepoCache(fs::path cache_dir, std::string_view repo_id)
    : cache_dir_(std::move(cache_dir)), repo_folder_(cache_dir_ / repo_folder_name(repo_id)) {}

fs::path RepoCache::blob_path(std::string_view etag) const { return repo_folder_ / "blobs" / std::string(etag); }

fs::path RepoCache::snapshot_path(std::string_view commit, std::string_view file) const {
  return repo_folder_ / "snapshots" / std::string(commit) / std::string(file);
}

fs::path RepoCache::incomplete_path(std::string_view etag) const {
  return blobs_dir() / (std::string(etag) + ".incomplete");
}

fs::path RepoCache::lock_path(std::string_view etag) const {
  return cache_dir_ / ".locks" / repo_folder_.filename() / (std::string(etag) + ".lock");
}

fs::path RepoCache::ref_path(std::string_view revision) const { return repo_folder_ / "refs" / std::string(revision); }

std::optional<std::string> RepoCache::resolve_revision(std::string_view revision) const {
  std::ifstream in(ref_path(revision), std::ios::binary);
  if (in) {
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!content.empty() && std::isspace(static_cast<unsigned char>(content.back()))) content.pop_back();
    size_t start = 0;
    while (start < content.size() && std::isspace(static_cast<unsigned char>(content[start]))) ++start;
    content.erase(0, start);
    // A ref that could leave the snapshots folder is not trusted.
    if (is_safe_cache_name(content)) return content;
    return std::nullopt;
  }
  if (is_commit_hash(revision)) return std::string(revision);
  return std::nullopt;
}

std::optional<fs::path> RepoCache::cached_file(std::string_view revision, std::string_view file) const {
  auto commit = resolve_revision(revision);
  if (!commit) return std::nullopt;
  fs::path path = snapshot_path(*commit, file);
  std::error_code ec;
  // exists() follows the link: a dangling link is not a cached file.
  if (fs::exists(path, ec) && !fs::is_directory(path, ec)) return path;
  return std::nullopt;
}

Status RepoCache::link_snapshot(std::string_view commit, std::string_view file, std::string_view etag) const {
  fs::path link = snapshot_path(commit, file);
  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
  if (fs::exists(link, ec)) return Status::success();
  if (fs::is_symlink(fs::symlink_status(link, ec))) fs::remove(link, ec);
  fs::path target = snapshot_link_target(file, etag);
  fs::create_symlink(target, link, ec);
  if (ec) {
    // Another download of the same file may have linked it meanwhile.
    std::error_code ec2;
    if (ec == std::errc::file_exists && fs::exists(link, ec2)) return Status::success();
    return io_error(ec);
  }
  return Status::success();
}

namespace {

constexpr std::string_view kRefTempPrefix = ".ref.";
constexpr std::string_view kRefTempSuffix = ".tmp";

// The process id in ".ref.<pid>.<random>.tmp", or 0 for any other name.
pid_t ref_temp_owner(const std::string& name) {
  if (name.size() <= kRefTempPrefix.size() + kRefTempSuffix.size() || name.rfind(kRefTempPrefix, 0) != 0 ||
      name.compare(name.size() - kRefTempSuffix.size(), kRefTempSuffix.size(), kRefTempSuffix) != 0)
    return 0;
  long pid = 0;
  size_t i = kRefTempPrefix.size();
  for (; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])) && pid < 1'000'000'000; ++i)
    pid = pid * 10 + (name[i] - '0');
  return i < name.size() && name[i] == '.' ? static_cast<pid_t>(pid) : 0;
}

// Removes the ref temporaries of processes that no longer run (killed
// between writing and renaming); a live writer's file is left alone.
void remove_dead_writers_ref_temps(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const pid_t owner = ref_temp_owner(name);
    if (owner <= 0 || owner == ::getpid()) continue;
    if (::kill(owner, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
  }
}

}  // namespace

// The temporary sits beside the lock files, not in refs/: huggingface_hub
// takes every file under refs/ for a revision, and a writer killed before
// its rename would leave one there for good.
Status RepoCache::write_ref(std::string_view revision, std::string_view commit) const {
  fs::path ref = ref_path(revision);
  fs::path temp_folder = cache_dir_ / ".locks" / repo_folder_.filename();
  std::error_code ec;
  fs::create_directories(ref.parent_path(), ec);
  if (ec) return io_error(ec);
  fs::create_directories(temp_folder, ec);
  if (ec) return io_error(ec);
  remove_dead_writers_ref_temps(temp_folder);
  std::random_device rd;
  fs::path tmp = temp_folder / (std::string(kRefTempPrefix) + std::to_string(::getpid()) + "." +
                                std::to_string(rd()) + std::string(kRefTempSuffix));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return io_error_errno(errno);
  const char* p = commit.data();
  size_t left = commit.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return io_error_errno(err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return io_error_errno(err);
  }
  if (::rename(tmp.c_str(), ref.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return io_error_errno(err);
  }
  return Status::success();
}

}  // namespace kivo::hub
