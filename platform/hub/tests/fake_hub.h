// A stand-in for the hub in tests and benchmarks: two HTTP servers on
// 127.0.0.1 with ephemeral ports, started by the caller. "hub" answers the
// model search, model info and resolve addresses with the hub's headers
// (X-Repo-Commit, ETag, X-Linked-Etag, X-Linked-Size, X-Error-Code,
// X-Error-Message) and byte ranges; "cdn" is another origin that large files
// redirect to. Every request is journaled with its headers, so tests can see
// where the token went. Faults per file: missing headers, ignored ranges,
// wrong Content-Range, cut or corrupted bodies, error statuses, stalls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo::hub::testing {

struct FakeFile {
  std::shared_ptr<const std::string> content = std::make_shared<const std::string>();
  // Large-file storage: the ETag is the content's SHA-256, sent as
  // X-Linked-Etag with X-Linked-Size. Otherwise the ETag is the git blob id.
  bool lfs = false;
  // kOtherHost: the hub answers 302 to the "cdn" server, as for large files.
  enum class Redirect { kNone, kOtherHost } redirect = Redirect::kNone;

  // Header faults of resolve answers (nullopt: the normal header; an empty
  // text: the header is left out).
  std::optional<std::string> etag_header;
  std::optional<std::string> linked_etag_header;
  std::optional<std::string> linked_size_header;
  bool omit_commit = false;
  std::optional<std::string> commit_header;
  // Content-Range of the answer to "bytes=0-0" (empty: left out).
  std::optional<std::string> probe_content_range;

  // Content faults, for every ranged read except the "bytes=0-0" probe.
  bool ignore_range = false;               // 200 with the whole body
  std::optional<std::string> content_range;  // this Content-Range instead
  std::optional<size_t> cut_after;         // close after this many body bytes
  std::optional<size_t> cut_at_offset;     // close the body that reaches this byte of the file there
  std::optional<size_t> fail_at_offset;    // the range holding this byte of the file answers 500
  // The ranges before the one cut_at_offset or fail_at_offset breaks send
  // half their bytes, then wait until that one has broken.
  bool hold_until_fault = false;
  size_t overlong = 0;                     // ranged answers send this many bytes past their range
  bool corrupt = false;                    // one byte changed, same length
  std::optional<int> content_status;       // this status instead of content
  bool stall = false;                      // head, then no byte until shutdown

  static FakeFile text(std::string body, bool lfs = false) {
    FakeFile f;
    f.content = std::make_shared<const std::string>(std::move(body));
    f.lfs = lfs;
    return f;
  }
};

struct FakeRepo {
  std::string commit = "0123456789abcdef0123456789abcdef01234567";
  std::vector<std::pair<std::string, FakeFile>> files;  // hub order
  std::vector<std::string> revisions = {"main"};        // besides the commit
  std::optional<std::string> token;  // private: without it, 401 RepoNotFound
  bool gated = false;                // without a token, 403 GatedRepo
  // A forced error answer for every address of the repository.
  std::optional<int> error_status;
  std::string error_code;
  std::string error_message;
  // A renamed repository: every address answers 307 to the same address
  // under this id (on the hub itself).
  std::optional<std::string> moved_to;
  // The model-info body as sent (default: built from the files).
  std::optional<std::string> model_info_body;

  FakeRepo& add(std::string path, FakeFile file) {
    files.emplace_back(std::move(path), std::move(file));
    return *this;
  }
};

struct JournalEntry {
  std::string server;  // "hub" or "cdn"
  std::string target;  // raw request target, query included
  std::multimap<std::string, std::string> headers;  // lower-case names

  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class FakeHub {
 public:
  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::string endpoint() const;    // http://127.0.0.1:<hub port>
  std::string cdn_origin() const;  // http://127.0.0.1:<cdn port>

  void add_repo(const std::string& id, FakeRepo repo);
  // The answer of GET /api/models.
  void set_search_reply(int status, std::string body);
  // Searches for exactly `text` (the "search" parameter) wait for
  // release_searches() before they are answered: a slow hub.
  void hold_searches_for(std::string text);
  void release_searches();
  // Told the text of every search as it arrives (on the server's thread).
  void on_search(std::function<void(const std::string&)> heard);

  std::vector<JournalEntry> journal() const;
  void clear_journal();

  static std::string sha256_hex(const std::string& data);
  static std::string git_blob_id(const std::string& data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::hub::testing
