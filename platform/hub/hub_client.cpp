#include "platform/hub/hub_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/hub/blob_lock.h"
#include "platform/hub/hub_cache.h"
#include "platform/hub/hub_env.h"
#include "platform/hub/hub_json.h"
#include "platform/hub/hub_names.h"
#include "platform/hub/hub_request.h"
#include "platform/hub/hub_token.h"
#include "platform/hub/progress_bar.h"

namespace kivo::hub {

namespace fs = std::filesystem;

struct HubClient::State {
  HubOptions options;
  HubRequester requester;
};

namespace {

bool is_success(long status) { return status >= 200 && status < 300; }

// The start of an error body, on one line, for error texts.
std::string body_excerpt(const std::string& body) {
  std::string out;
  for (char c : body.substr(0, 512)) out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  if (body.size() > 512) out += "...";
  return out;
}

// True when the blob is there with the size the hub gives: a shorter or
// longer file (left by a copy cut short, say) is fetched again.
bool blob_present(const fs::path& blob, uint64_t size) {
  struct stat st {};
  return ::stat(blob.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size;
}

// Bytes an unprivileged writer may still put in the file system that holds
// `path` (or its nearest existing parent folder).
Result<uint64_t> free_disk_bytes(fs::path path) {
  for (;;) {
    struct statvfs st {};
    if (::statvfs(path.empty() ? "." : path.c_str(), &st) == 0)
      return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
    if (errno != ENOENT || path.empty() || path.parent_path() == path) return io_error_errno(errno);
    path = path.parent_path();
  }
}

// Bytes of a partial file a transfer would resume from.
uint64_t resumable_bytes(const fs::path& partial, uint64_t size) {
  struct stat st {};
  if (::stat(partial.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size) <= size ? static_cast<uint64_t>(st.st_size) : 0;
}

// Refuses a declared size above the limit or above the free disk space,
// before anything of the file is written.
Status check_declared_size(const HubOptions& options, const RepoCache& cache, const FileMetadata& meta,
                           std::string_view file) {
  if (meta.size > options.max_file_bytes)
    return make_error("Invalid Response: the hub declares " + std::to_string(meta.size) + " bytes for " +
                      quote_text(file) + ", more than the " + std::to_string(options.max_file_bytes) +
                      " bytes a download may take");
  if (blob_present(cache.blob_path(meta.etag), meta.size)) return Status::success();
  const uint64_t needed = meta.size - resumable_bytes(cache.incomplete_path(meta.etag), meta.size);
  // The blobs folder may be a link to another disk.
  auto free_bytes = free_disk_bytes(cache.blobs_dir());
  if (!free_bytes) return make_error(free_bytes.error());
  if (needed > *free_bytes)
    return make_error("I/O error not enough free disk space for " + quote_text(file) + ": " +
                      std::to_string(needed) + " bytes needed, " + std::to_string(*free_bytes) + " free in " +
                      options.cache_dir.string());
  return Status::success();
}

// Removes the partial file of a blob that is there whole: no transfer will
// resume it. Only when the blob's lock is free, so a partial file someone is
// writing right now stays.
void remove_stale_partial(const RepoCache& cache, const std::string& etag) {
  const fs::path partial = cache.incomplete_path(etag);
  struct stat st {};
  if (::lstat(partial.c_str(), &st) != 0) return;  // the usual case
  std::error_code ec;
  fs::create_directories(cache.lock_path(etag).parent_path(), ec);
  auto lock = BlobLock::try_acquire(cache.lock_path(etag));
  if (!lock || !*lock) return;
  if (::stat(cache.blob_path(etag).c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(partial.c_str());
}

Error offline_error(std::string_view repo_id, std::string_view file) {
  return make_error("Cannot find " + quote_text(file) + " of " + quote_text(repo_id) +
                    " in the local cache and " + kOfflineRefusal);
}

}  // namespace

Result<HubOptions> HubOptions::from_env() {
  HubOptions o;
  o.endpoint = hub_endpoint();
  auto cache = hub_cache_dir();
  if (!cache) return make_error(cache.error());
  o.cache_dir = *cache;
  o.token = hub_client_token();
  o.offline = hub_offline();
  o.progress = stderr_is_terminal();
  return o;
}

Result<HubClient> HubClient::create(HubOptions options) {
  while (!options.endpoint.empty() && options.endpoint.back() == '/') options.endpoint.pop_back();
  if (options.token && !token_fits_header(*options.token))
    return make_error("Invalid header value: the hub token holds characters that an HTTP header cannot carry");
  if (url_origin(options.endpoint).empty())
    return make_error("Invalid hub address " + quote_text(options.endpoint) + ": only http and https are supported");
  HubRequester requester(options.endpoint, options.token, options.http, options.offline);
  return HubClient(std::make_shared<const State>(State{std::move(options), std::move(requester)}));
}

Result<HubClient> HubClient::from_env() {
  auto options = HubOptions::from_env();
  if (!options) return make_error(options.error());
  return create(std::move(options).value());
}

Result<HubClient> HubClient::given_or_from_env(const HubClient* given) {
  if (given) return *given;
  return from_env();
}

const HubOptions& HubClient::options() const { return state_->options; }

RepoHandle HubClient::model(std::string repo_id, std::string revision) const {
  return RepoHandle(*this, std::move(repo_id), std::move(revision));
}

Result<fs::path> HubClient::get(std::string_view repo_id, std::string_view file, std::string_view revision) const {
  return model(std::string(repo_id), std::string(revision)).get(file);
}

Result<FileMetadata> HubClient::metadata(const std::string& url) const {
  const HubRequester& requester = state_->requester;
  HttpSession session(requester.http_options());
  const std::vector<std::string> range = {"Range: bytes=0-0"};
  // Only the heads matter: the transfer stops before any content.
  auto stop = [](const HttpResponse&) { return HeadAction::kStop; };
  auto first = requester.get(session, url, range, RedirectMode::kSameSite, stop, BodyCallback());
  if (!first) return make_error("request error: " + first.error());

  auto head = read_metadata_head(*first);
  if (!head) return make_error(head.error());
  HttpResponse last = *first;
  if (head->redirect) {
    auto second = requester.get(session, *head->redirect, range, RedirectMode::kAny, stop, BodyCallback());
    if (!second) return make_error("request error: " + second.error());
    last = *second;
  }
  FileMetadata meta = std::move(head->meta);
  if (auto read = read_content_size(*first, last, meta); !read) return make_error(read.error());
  return meta;
}

RepoHandle::RepoHandle(HubClient client, std::string repo_id, std::string revision)
    : client_(std::move(client)), repo_id_(std::move(repo_id)), revision_(std::move(revision)) {}

Status RepoHandle::check() const {
  if (auto s = check_repo_id(repo_id_); !s) return s;
  return check_revision(revision_);
}

std::string RepoHandle::api_url() const {
  return client_.options().endpoint + "/api/models/" + repo_id_ + "/revision/" + percent_encode(revision_, false);
}

Result<std::string> RepoHandle::url(std::string_view file) const {
  if (auto s = check(); !s) return make_error(s.error());
  if (auto s = check_repo_file(file); !s) return make_error(s.error());
  return client_.options().endpoint + "/" + repo_id_ + "/resolve/" + percent_encode(revision_, false) + "/" +
         percent_encode(file, true);
}

std::optional<fs::path> RepoHandle::cached(std::string_view file) const {
  if (!check() || !check_repo_file(file)) return std::nullopt;
  return RepoCache(client_.options().cache_dir, repo_id_).cached_file(revision_, file);
}

Result<fs::path> RepoHandle::get(std::string_view file) const {
  if (auto s = check(); !s) return make_error(s.error());
  if (auto s = check_repo_file(file); !s) return make_error(s.error());
  if (auto path = cached(file)) {
    // A link into this repository's blobs names the blob's ETag.
    std::error_code ec;
    const fs::path target = fs::read_symlink(*path, ec);
    const std::string etag = target.filename().string();
    if (!ec && target.parent_path().filename() == "blobs" && is_safe_cache_name(etag))
      remove_stale_partial(RepoCache(client_.options().cache_dir, repo_id_), etag);
    return *path;
  }
  return download(file);
}

Result<fs::path> RepoHandle::download(std::string_view file) const {
  const HubOptions& options = client_.options();
  auto url = this->url(file);
  if (!url) return make_error(url.error());
  if (options.offline) {
    // As the library's download does offline: the cached file, if any.
    if (auto path = cached(file)) return *path;
    return offline_error(repo_id_, file);
  }

  auto meta = client_.metadata(*url);
  if (!meta) return make_error(meta.error());
  if (!is_safe_cache_name(meta->commit_hash))
    return make_error("Invalid Response: unusable commit hash " + quote_text(meta->commit_hash));
  if (!is_safe_cache_name(meta->etag)) return make_error("Invalid Response: unusable ETag " + quote_text(meta->etag));

  RepoCache cache(options.cache_dir, repo_id_);
  if (auto s = check_declared_size(options, cache, *meta, file); !s) return make_error(s.error());
  std::error_code ec;
  // blobs/ and snapshots/ appear together: a repository folder with only
  // one of them is a broken repository to other readers of the cache.
  for (const fs::path& dir : {cache.blobs_dir(), cache.snapshots_dir(), cache.lock_path(meta->etag).parent_path()}) {
    fs::create_directories(dir, ec);
    if (ec) return io_error(ec);
  }
  {
    auto lock = BlobLock::acquire(cache.lock_path(meta->etag));
    if (!lock) return make_error(lock.error());
    // Another download (ours or another program's) may have brought the
    // blob while we waited: then only the link is missing.
    if (!blob_present(cache.blob_path(meta->etag), meta->size)) {
      if (auto s = fetch_blob(cache, *meta, file); !s) return make_error(s.error());
    } else {
      // Another program may have finished the blob: a partial file of it is
      // of no use now.
      ::unlink(cache.incomplete_path(meta->etag).c_str());
    }
    if (auto s = cache.link_snapshot(meta->commit_hash, file, meta->etag); !s) return make_error(s.error());
  }
  if (revision_ != meta->commit_hash) {
    if (auto s = cache.write_ref(revision_, meta->commit_hash); !s) return make_error(s.error());
  }
  return cache.snapshot_path(meta->commit_hash, file);
}

Status RepoHandle::fetch_blob(const RepoCache& cache, const FileMetadata& meta, std::string_view file) const {
  const HubOptions& options = client_.options();
  const fs::path partial = cache.incomplete_path(meta.etag);
  // Resumed in place: a link planted at the name is refused, not written through.
  int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return io_error_errno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return io_error_errno(err);
  }
  uint64_t have = static_cast<uint64_t>(st.st_size);
  if (have > meta.size) {
    // Not a beginning of this content: start over.
    if (::ftruncate(fd, 0) != 0) {
      int err = errno;
      ::close(fd);
      return io_error_errno(err);
    }
    have = 0;
  }

  ProgressBar bar(ProgressBar::message_for(file), meta.size, options.progress, options.on_progress);
  TransferJob job{meta.content_url, meta.size, digest_for_etag(meta.etag), have};
  bool rejected = false;
  Status transferred = transfer_to_file(client_.state_->requester, job, fd, bar, options.transfer, &rejected);
  if (!transferred) {
    // What arrived in order stays for the next try, unless the whole
    // content failed its check or nothing arrived at all.
    bool empty = ::fstat(fd, &st) == 0 && st.st_size == 0;
    ::close(fd);
    if (rejected || empty) ::unlink(partial.c_str());
    return transferred;
  }
  if (::close(fd) != 0) return io_error_errno(errno);
  if (::rename(partial.c_str(), cache.blob_path(meta.etag).c_str()) != 0) return io_error_errno(errno);
  bar.finish();
  return Status::success();
}

Result<RepoListing> RepoHandle::info() const {
  if (auto s = check(); !s) return make_error(s.error());
  HttpSession session(client_.options().http);
  std::string body;
  auto r = client_.state_->requester.get_text(session, api_url(), {}, RedirectMode::kSameSite, body);
  if (!r) return make_error("request error: " + r.error());
  if (!is_success(r->status)) return make_error("request error: " + hub_status_error(*r));
  auto json = parse_json_strict(body);
  if (!json) return make_error("request error: error decoding response body: " + json.error());
  auto listing = read_repo_listing(*json);
  if (!listing) return make_error("request error: error decoding response body: " + listing.error());
  return listing;
}

Result<ModelInfo> RepoHandle::model_info() const {
  if (auto s = check(); !s) return make_error(s.error());
  HttpSession session(client_.options().http);
  std::string body;
  auto r = client_.state_->requester.get_text(session, api_url(), {}, RedirectMode::kSameSite, body);
  if (!r) return make_error("request error: " + r.error());
  if (!is_success(r->status)) {
    const std::string* code = r->headers.find("x-error-code");
    const std::string* message = r->headers.find("x-error-message");
    std::string c = code ? *code : std::string();
    if (c == "RepoNotFound" && r->status == 401) return make_error("Repository Not Found for url: " + r->url);
    if (c == "RevisionNotFound") return make_error("Revision Not Found for url: " + r->url);
    if (c == "EntryNotFound") return make_error("Entry Not Found for url: " + r->url);
    if (c == "GatedRepo") return make_error("Cannot access gated repo for url: " + r->url);
    if (message && *message == "Access to this resource is disabled.")
      return make_error("Cannot access repo - access to resource is disabled for url: " + r->url);
    std::string text = "request error: " + hub_status_error(*r);
    if (!body.empty()) text += ": " + body_excerpt(body);
    return make_error(text);
  }
  auto json = parse_json_strict(body);
  if (!json) return make_error("request error: error decoding response body: " + json.error());
  auto info = read_model_info(*json);
  if (!info) return make_error("request error: error decoding response body: " + info.error());
  return info;
}

}  // namespace kivo::hub
