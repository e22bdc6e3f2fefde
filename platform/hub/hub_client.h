// The hub client the pipelines, the chat and the hub commands use: settings
// from the environment (cache folder, endpoint, token), repository handles
// at a revision, file addresses, file metadata, downloads into the local
// cache, the repository listing and the model-info record.
//
// get() answers a cached file without touching the network; otherwise it
// downloads it. Offline (HF_HUB_OFFLINE), nothing is sent: a download
// answers only a cached file, every other request fails with "request
// error: " and the requester's kOfflineRefusal. Error texts: "request error: {}" (transport, error status,
// undecodable answer), "Header {} is missing", "Header {} is invalid",
// "header value is not a string", "Cannot parse int", "I/O error {}",
// "Invalid Response: {}", "Invalid header value {}" and the model-info
// request's coded errors ("Repository Not Found for url: {}", ...).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hub/file_metadata.h"
#include "platform/hub/file_transfer.h"
#include "platform/hub/http_session.h"
#include "platform/hub/model_info.h"
#include "platform/result.h"

namespace kivo::hub {

struct HubOptions {
  std::string endpoint;              // base address, without a trailing '/'
  std::filesystem::path cache_dir;   // hub_cache_dir() by default
  std::optional<std::string> token;  // sent to the hub's own origin only
  HttpOptions http;
  TransferOptions transfer;
  bool progress = false;  // draw the download progress bar on standard error
  // Called with the bytes of the file held so far and its size while a
  // download runs (from the transfer's threads, values may arrive out of
  // order), and once with size/size when the file is in place.
  std::function<void(uint64_t received, uint64_t total)> on_progress;
  bool offline = false;   // never use the network; cached files only
  // The largest file a download takes: the largest single weight files are
  // a few tens of GiB. A larger declared size is refused before anything is
  // written, as is one the cache folder's free space cannot hold.
  uint64_t max_file_bytes = uint64_t{64} << 30;

  // HF_ENDPOINT, the cache folder and token of hub_env.h, HF_HUB_OFFLINE;
  // the progress bar when standard error is a terminal. Fails only without
  // a home folder where one is needed.
  static Result<HubOptions> from_env();
};

class RepoHandle;
class RepoCache;

class HubClient {
 public:
  // Fails with "Invalid header value {}" for a token that cannot travel in a
  // header (control or non-ASCII characters).
  static Result<HubClient> create(HubOptions options);
  // create(HubOptions::from_env()): the client with default settings.
  static Result<HubClient> from_env();
  // The client a caller gave (a copy that shares its state), else from_env().
  static Result<HubClient> given_or_from_env(const HubClient* given);

  const HubOptions& options() const;

  // A model repository at a revision ("main" unless given).
  RepoHandle model(std::string repo_id, std::string revision = "main") const;

  // The local path of a file: from the cache when present, else downloaded.
  Result<std::filesystem::path> get(std::string_view repo_id, std::string_view file,
                                    std::string_view revision = "main") const;

  // Commit, ETag and size of the file at a resolve address: a GET of byte 0
  // that follows same-site redirects, then one cross-site redirect for the
  // size.
  Result<FileMetadata> metadata(const std::string& url) const;

 private:
  friend class RepoHandle;
  struct State;
  explicit HubClient(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

class RepoHandle {
 public:
  RepoHandle(HubClient client, std::string repo_id, std::string revision);

  const std::string& id() const { return repo_id_; }
  const std::string& revision() const { return revision_; }

  // "{endpoint}/{id}/resolve/{revision}/{file}", revision with '/' as "%2F".
  Result<std::string> url(std::string_view file) const;

  // The cached file, without network access.
  std::optional<std::filesystem::path> cached(std::string_view file) const;

  // The cached file, or download(). A cached file's partial download left
  // beside its blob is removed when no one holds the blob's lock.
  Result<std::filesystem::path> get(std::string_view file) const;

  // Asks the hub for the file's commit, ETag and size and brings it into
  // the cache. The size must fit max_file_bytes and the free disk space.
  // Under the blob's lock, a blob already there for the ETag is only linked
  // (and a partial file of it removed); otherwise the content goes into
  // "blobs/<etag>.incomplete" (resumed from what an earlier try left there),
  // is checked (size; SHA-256 or git blob id when the ETag is one) and
  // renamed to the blob. Then the snapshot link and the ref. Answers the
  // snapshot link's path.
  Result<std::filesystem::path> download(std::string_view file) const;

  // The repository listing: head commit and file paths.
  Result<RepoListing> info() const;

  // The model-info record, with the hub's coded errors turned into texts.
  Result<ModelInfo> model_info() const;

 private:
  Status check() const;
  std::string api_url() const;
  // The transfer into the blob; the caller holds the blob's lock.
  Status fetch_blob(const RepoCache& cache, const FileMetadata& meta, std::string_view file) const;

  HubClient client_;
  std::string repo_id_;
  std::string revision_;
};

}  // namespace kivo::hub
