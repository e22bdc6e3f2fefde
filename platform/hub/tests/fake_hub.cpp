#include "platform/hub/tests/fake_hub.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace kivo::hub::testing {
namespace {

std::string digest_hex(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 15]);
  }
  return hex;
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Opens once the faulty range of a file has broken; the ranges held back
// wait for it.
struct FaultGate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;

  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
};

struct StoredFile {
  FakeFile file;
  std::shared_ptr<FaultGate> gate = std::make_shared<FaultGate>();
  std::shared_ptr<const std::string> served;  // content as sent (corrupted when asked)
  std::string sha256;
  std::string etag;  // without quotes
};

struct StoredRepo {
  FakeRepo repo;
  std::vector<std::pair<std::string, StoredFile>> files;
};

}  // namespace

struct FakeHub::Impl {
  httplib::Server hub;
  httplib::Server cdn;
  int hub_port = 0;
  int cdn_port = 0;
  std::thread hub_thread;
  std::thread cdn_thread;
  std::atomic<bool> shutting_down{false};

  mutable std::mutex mutex;
  std::map<std::string, StoredRepo> repos;
  std::map<std::string, StoredFile> by_sha;
  int search_status = 200;
  std::string search_body = "[]";
  std::optional<std::string> held_search;
  bool searches_released = false;
  std::condition_variable search_released;
  std::function<void(const std::string&)> search_heard;
  std::vector<JournalEntry> journal;

  void record(const char* server, const httplib::Request& req) {
    JournalEntry e;
    e.server = server;
    e.target = req.target;
    for (const auto& [k, v] : req.headers) e.headers.emplace(lower(k), v);
    std::lock_guard lock(mutex);
    journal.push_back(std::move(e));
  }

  static void error_answer(httplib::Response& res, int status, const std::string& code, const std::string& message) {
    res.status = status;
    if (!code.empty()) res.set_header("X-Error-Code", code);
    if (!message.empty()) res.set_header("X-Error-Message", message);
    res.set_content(nlohmann::json{{"error", message}}.dump(), "application/json");
  }

  // Answers the repository's access errors; false when the request may go on.
  static bool refuse_access(const StoredRepo& r, const httplib::Request& req, httplib::Response& res) {
    const FakeRepo& repo = r.repo;
    if (repo.error_status) {
      error_answer(res, *repo.error_status, repo.error_code, repo.error_message);
      return true;
    }
    std::string auth = req.get_header_value("Authorization");
    if (repo.token && auth != "Bearer " + *repo.token) {
      error_answer(res, 401, "RepoNotFound", "Repository not found");
      return true;
    }
    if (repo.gated && auth.empty()) {
      error_answer(res, 403, "GatedRepo", "Access to this model is restricted");
      return true;
    }
    return false;
  }

  static bool known_revision(const FakeRepo& repo, const std::string& revision) {
    return revision == repo.commit ||
           std::find(repo.revisions.begin(), repo.revisions.end(), revision) != repo.revisions.end();
  }

  std::string model_info_body(const std::string& id, const StoredRepo& r) {
    if (r.repo.model_info_body) return *r.repo.model_info_body;
    nlohmann::json siblings = nlohmann::json::array();
    for (const auto& [path, f] : r.files) siblings.push_back({{"rfilename", path}});
    nlohmann::json info = {{"_id", "fake-" + id},
                           {"id", id},
                           {"modelId", id},
                           {"sha", r.repo.commit},
                           {"private", r.repo.token.has_value()},
                           {"downloads", 7},
                           {"likes", 2},
                           {"tags", nlohmann::json::array({"test"})},
                           {"siblings", siblings},
                           {"createdAt", "2024-01-01T00:00:00.000Z"}};
    auto slash = id.find('/');
    if (slash != std::string::npos) info["author"] = id.substr(0, slash);
    return info.dump();
  }

  void serve_content(const httplib::Request& req, httplib::Response& res, const StoredFile& sf) {
    const FakeFile& f = sf.file;
    std::shared_ptr<const std::string> data = sf.served;
    const std::string range = req.get_header_value("Range");
    const bool probe = range == "bytes=0-0";
    const bool ranged = !req.ranges.empty();
    size_t first = 0, last = data->empty() ? 0 : data->size() - 1;
    if (ranged) {
      first = static_cast<size_t>(std::max<ssize_t>(0, req.ranges[0].first));
      if (req.ranges[0].second >= 0) last = std::min(last, static_cast<size_t>(req.ranges[0].second));
    }

    if (!probe && f.content_status) {
      error_answer(res, *f.content_status, "", "forced failure");
      return;
    }
    if (!probe && ranged && f.fail_at_offset && first <= *f.fail_at_offset && *f.fail_at_offset <= last) {
      error_answer(res, 500, "", "forced failure");
      sf.gate->release();
      return;
    }
    const std::optional<size_t> fault_at = f.cut_at_offset ? f.cut_at_offset : f.fail_at_offset;
    const bool held = !probe && ranged && f.hold_until_fault && fault_at && last < *fault_at;
    if (data->empty() && !ranged) {
      res.set_content("", "application/octet-stream");
      return;
    }
    if (data->empty() && ranged) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */0");
      res.set_content("", "text/plain");
      return;
    }
    if (probe && f.probe_content_range) {
      res.status = 206;
      if (!f.probe_content_range->empty()) res.set_header("Content-Range", *f.probe_content_range);
      res.set_chunked_content_provider("application/octet-stream", [data](size_t, httplib::DataSink& sink) {
        sink.write(data->data(), 1);
        sink.done();
        return true;
      });
      return;
    }
    if (!probe && f.stall) {
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                          std::to_string(data->size()));
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink&) {
        while (!shutting_down) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
      });
      return;
    }
    if (!probe && f.ignore_range) {
      res.status = 200;
      res.set_chunked_content_provider("application/octet-stream", [data](size_t offset, httplib::DataSink& sink) {
        size_t n = std::min<size_t>(1 << 20, data->size() - offset);
        sink.write(data->data() + offset, n);
        if (offset + n == data->size()) sink.done();
        return true;
      });
      return;
    }
    if (!probe && ranged && f.overlong > 0) {
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                          std::to_string(data->size()));
      const size_t extra = f.overlong;
      res.set_chunked_content_provider("application/octet-stream",
                                       [data, first, last, extra](size_t, httplib::DataSink& sink) {
                                         sink.write(data->data() + first, last + 1 - first);
                                         sink.write(std::string(extra, 'X').data(), extra);
                                         sink.done();
                                         return true;
                                       });
      return;
    }
    if (!probe && f.content_range) {
      res.status = 206;
      res.set_header("Content-Range", *f.content_range);
      res.set_chunked_content_provider("application/octet-stream",
                                       [data, first, last](size_t offset, httplib::DataSink& sink) {
                                         size_t n = last + 1 - first;
                                         sink.write(data->data() + first, n);
                                         sink.done();
                                         return true;
                                       });
      return;
    }
    std::optional<size_t> cut = probe ? std::nullopt : f.cut_after;
    if (!probe && f.cut_at_offset && first <= *f.cut_at_offset && *f.cut_at_offset <= last)
      cut = std::min(cut.value_or(SIZE_MAX), *f.cut_at_offset - first);
    // httplib applies the byte range itself: it asks the provider for the
    // range's offsets and answers 206 with the Content-Range.
    std::shared_ptr<FaultGate> gate = sf.gate;
    res.set_content_provider(
        data->size(), "application/octet-stream",
        [this, data, cut, first, held, gate](size_t offset, size_t length, httplib::DataSink& sink) {
          // A held range sends its first half, then waits for the gate.
          const size_t half = (length + offset - first) / 2;
          size_t n = std::min<size_t>(length, 4u << 20);
          if (held && offset - first < half) {
            n = std::min(n, half - (offset - first));
          } else if (held && offset - first == half) {
            std::unique_lock lock(gate->mutex);
            gate->opened.wait(lock, [&] { return gate->open || shutting_down.load(); });
          }
          if (cut) {
            size_t sent = offset - first;
            if (sent >= *cut) {
              gate->release();
              return false;
            }
            n = std::min(n, *cut - sent);
          }
          return sink.write(data->data() + offset, n);
        });
  }

  static void moved(httplib::Response& res, const std::string& path, const std::string& from, const std::string& to) {
    std::string location = path;
    location.replace(location.find(from), from.size(), to);
    res.status = 307;
    res.set_header("Location", location);
  }

  void resolve(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    // /{repo}/resolve/{revision}/{file}
    size_t at = path.find("/resolve/", 1);
    if (at == std::string::npos) return error_answer(res, 404, "", "Not found");
    std::string repo_id = percent_decode(path.substr(1, at - 1));
    std::string rest = path.substr(at + 9);
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return error_answer(res, 404, "", "Not found");
    std::string revision = percent_decode(rest.substr(0, slash));
    std::string file = percent_decode(rest.substr(slash + 1));

    std::unique_lock lock(mutex);
    auto it = repos.find(repo_id);
    if (it == repos.end()) return error_answer(res, 401, "RepoNotFound", "Repository not found");
    const StoredRepo& r = it->second;
    if (refuse_access(r, req, res)) return;
    if (r.repo.moved_to) return moved(res, path, repo_id, *r.repo.moved_to);
    if (!known_revision(r.repo, revision))
      return error_answer(res, 404, "RevisionNotFound", "Invalid rev id: " + revision);
    auto fit = std::find_if(r.files.begin(), r.files.end(), [&](const auto& p) { return p.first == file; });
    if (fit == r.files.end()) return error_answer(res, 404, "EntryNotFound", "Entry not found");
    StoredFile sf = fit->second;
    std::string commit = r.repo.commit;
    lock.unlock();

    const FakeFile& f = sf.file;
    if (!f.omit_commit) res.set_header("X-Repo-Commit", f.commit_header.value_or(commit));
    std::string etag = f.etag_header.value_or("\"" + sf.etag + "\"");
    if (!etag.empty()) res.set_header("ETag", etag);
    if (f.lfs) {
      std::string linked = f.linked_etag_header.value_or("\"" + sf.sha256 + "\"");
      if (!linked.empty()) res.set_header("X-Linked-Etag", linked);
      std::string size = f.linked_size_header.value_or(std::to_string(sf.served->size()));
      if (!size.empty()) res.set_header("X-Linked-Size", size);
    }
    res.set_header("Accept-Ranges", "bytes");
    if (f.redirect == FakeFile::Redirect::kOtherHost) {
      res.status = 302;
      res.set_header("Location", "http://127.0.0.1:" + std::to_string(cdn_port) + "/cdn/" + sf.sha256 + "?signed=1");
      return;
    }
    serve_content(req, res, sf);
  }

  void cdn_content(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    std::string sha = path.substr(5);
    std::unique_lock lock(mutex);
    auto it = by_sha.find(sha);
    if (it == by_sha.end()) return error_answer(res, 404, "", "No such object");
    StoredFile sf = it->second;
    lock.unlock();
    serve_content(req, res, sf);
  }

  void model_info(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    // /api/models/{repo}/revision/{revision}
    std::string rest = path.substr(12);
    size_t at = rest.rfind("/revision/");
    if (at == std::string::npos) return error_answer(res, 404, "", "Not found");
    std::string repo_id = percent_decode(rest.substr(0, at));
    std::string revision = percent_decode(rest.substr(at + 10));
    std::lock_guard lock(mutex);
    auto it = repos.find(repo_id);
    if (it == repos.end()) return error_answer(res, 401, "RepoNotFound", "Repository not found");
    if (refuse_access(it->second, req, res)) return;
    if (it->second.repo.moved_to) return moved(res, path, repo_id, *it->second.repo.moved_to);
    if (!known_revision(it->second.repo, revision))
      return error_answer(res, 404, "RevisionNotFound", "Invalid rev id: " + revision);
    res.set_content(model_info_body(repo_id, it->second), "application/json");
  }

  void handle(const char* server, const httplib::Request& req, httplib::Response& res) {
    record(server, req);
    std::string target = req.target;
    std::string path = target.substr(0, target.find('?'));
    if (path.rfind("/cdn/", 0) == 0) return cdn_content(req, res, path);
    if (std::string(server) == "cdn") return error_answer(res, 404, "", "Not found");
    if (path == "/api/models") {
      const std::string text = req.get_param_value("search");
      std::unique_lock lock(mutex);
      if (search_heard) search_heard(text);
      if (held_search && *held_search == text) {
        search_released.wait(lock, [this] { return searches_released || shutting_down.load(); });
      }
      res.status = search_status;
      res.set_content(search_body, "application/json");
      return;
    }
    if (path.rfind("/api/models/", 0) == 0) return model_info(req, res, path);
    resolve(req, res, path);
  }

  void start(httplib::Server& server, const char* name, int& port, std::thread& thread) {
    server.Get(".*", [this, name](const httplib::Request& req, httplib::Response& res) { handle(name, req, res); });
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("fake hub: cannot bind 127.0.0.1");
    thread = std::thread([&server] { server.listen_after_bind(); });
    // stop() before the server runs would leave it listening for good.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

FakeHub::FakeHub() : impl_(std::make_unique<Impl>()) {
  impl_->start(impl_->hub, "hub", impl_->hub_port, impl_->hub_thread);
  impl_->start(impl_->cdn, "cdn", impl_->cdn_port, impl_->cdn_thread);
}

FakeHub::~FakeHub() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->shutting_down = true;
    impl_->search_released.notify_all();
    for (auto& [sha, sf] : impl_->by_sha) sf.gate->release();
    for (auto& [id, repo] : impl_->repos)
      for (auto& [path, sf] : repo.files) sf.gate->release();
  }
  impl_->hub.stop();
  impl_->cdn.stop();
  if (impl_->hub_thread.joinable()) impl_->hub_thread.join();
  if (impl_->cdn_thread.joinable()) impl_->cdn_thread.join();
}

std::string FakeHub::endpoint() const { return "http://127.0.0.1:" + std::to_string(impl_->hub_port); }
std::string FakeHub::cdn_origin() const { return "http://127.0.0.1:" + std::to_string(impl_->cdn_port); }

void FakeHub::add_repo(const std::string& id, FakeRepo repo) {
  StoredRepo stored;
  for (const auto& [path, file] : repo.files) {
    StoredFile sf;
    sf.file = file;
    sf.sha256 = sha256_hex(*file.content);
    sf.etag = file.lfs ? sf.sha256 : git_blob_id(*file.content);
    if (file.corrupt && !file.content->empty()) {
      auto bad = std::make_shared<std::string>(*file.content);
      (*bad)[bad->size() / 2] ^= 0x5A;
      sf.served = bad;
    } else {
      sf.served = file.content;
    }
    stored.files.emplace_back(path, sf);
  }
  stored.repo = std::move(repo);
  std::lock_guard lock(impl_->mutex);
  for (const auto& [path, sf] : stored.files) impl_->by_sha[sf.sha256] = sf;
  // Ranges of the files replaced that still wait for their fault go on.
  if (auto old = impl_->repos.find(id); old != impl_->repos.end())
    for (auto& [path, sf] : old->second.files) sf.gate->release();
  impl_->repos[id] = std::move(stored);
}

void FakeHub::set_search_reply(int status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->search_status = status;
  impl_->search_body = std::move(body);
}

void FakeHub::hold_searches_for(std::string text) {
  std::lock_guard lock(impl_->mutex);
  impl_->held_search = std::move(text);
  impl_->searches_released = false;
}

void FakeHub::release_searches() {
  std::lock_guard lock(impl_->mutex);
  impl_->searches_released = true;
  impl_->search_released.notify_all();
}

void FakeHub::on_search(std::function<void(const std::string&)> heard) {
  std::lock_guard lock(impl_->mutex);
  impl_->search_heard = std::move(heard);
}

std::vector<JournalEntry> FakeHub::journal() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->journal;
}

void FakeHub::clear_journal() {
  std::lock_guard lock(impl_->mutex);
  impl_->journal.clear();
}

std::string FakeHub::sha256_hex(const std::string& data) { return digest_hex(EVP_sha256(), data); }

std::string FakeHub::git_blob_id(const std::string& data) {
  return digest_hex(EVP_sha1(), "blob " + std::to_string(data.size()) + std::string(1, '\0') + data);
}

}  // namespace kivo::hub::testing
