#include "platform/tensor/testing/hub_checkpoint_writer.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "platform/hub/hub_cache.h"

namespace kivo::fixtures {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

Status write_text(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) return make_error("cannot write " + path.string());
  return {};
}

}  // namespace

fs::path HubCacheWriter::file_path(const std::string& repo, const std::string& file) const {
  return hub::RepoCache(cache_, repo).snapshot_path(kCommit, file);
}

Status HubCacheWriter::text(const std::string& repo, const std::string& file, const std::string& content,
                            const std::string& revision) {
  if (auto s = hub::RepoCache(cache_, repo).write_ref(revision, kCommit); !s) return s;
  return write_text(file_path(repo, file), content);
}

Status HubCacheWriter::weights(const std::string& repo, const std::string& file,
                               const tensor::SafetensorsFile& source, const std::string& prefix,
                               tensor::DType dtype) {
  if (auto s = hub::RepoCache(cache_, repo).write_ref("main", kCommit); !s) return s;
  std::vector<std::pair<std::string, tensor::Tensor>> tensors;
  for (const auto& info : source.tensors()) {
    if (info.name.rfind(prefix, 0) != 0) continue;
    auto t = source.load(info, dtype);
    if (!t) return make_error(t.error());
    tensors.emplace_back(info.name.substr(prefix.size()), *t);
  }
  if (tensors.empty()) return make_error("no tensors under " + prefix);
  return this->tensors(repo, file, tensors);
}

Status HubCacheWriter::tensors(const std::string& repo, const std::string& file,
                               const std::vector<std::pair<std::string, tensor::Tensor>>& named) {
  if (auto s = hub::RepoCache(cache_, repo).write_ref("main", kCommit); !s) return s;
  std::error_code ec;
  fs::create_directories(file_path(repo, file).parent_path(), ec);
  return tensor::save_safetensors(file_path(repo, file), named);
}

Result<hub::HubClient> cache_hub_client(const fs::path& cache, const std::optional<std::string>& endpoint) {
  hub::HubOptions options;
  options.endpoint = endpoint.value_or("http://127.0.0.1:9");  // never reached when offline
  options.cache_dir = cache;
  options.offline = !endpoint;
  return hub::HubClient::create(options);
}

fs::path make_temp_dir(const std::string& stem) {
  std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder " + pattern);
  return pattern;
}

fs::path make_process_temp_dir(const std::string& stem) {
  static std::mutex mutex;
  static auto* folders = new std::vector<fs::path>;
  fs::path dir = make_temp_dir(stem);
  std::lock_guard lock(mutex);
  if (folders->empty())
    std::atexit([] {
      std::lock_guard lock(mutex);
      for (const auto& folder : *folders) {
        std::error_code ec;
        fs::remove_all(folder, ec);
      }
    });
  folders->push_back(dir);
  return dir;
}

}  // namespace kivo::fixtures
