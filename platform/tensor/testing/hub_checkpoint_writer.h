// Tiny checkpoints for driver tests, written as a local hub cache: texts and
// fixture tensors under the real repositories' file names, every repository's
// revision pinned to one commit; the hub client that reads them; and the
// temporary folder a test process keeps one such checkpoint in.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/hub/hub_client.h"
#include "platform/result.h"
#include "platform/tensor/safetensors.h"

namespace kivo::fixtures {

class HubCacheWriter {
 public:
  explicit HubCacheWriter(std::filesystem::path cache) : cache_(std::move(cache)) {}

  // Where `file` of `repo` lies in the snapshot.
  std::filesystem::path file_path(const std::string& repo, const std::string& file) const;

  Status text(const std::string& repo, const std::string& file, const std::string& content,
              const std::string& revision = "main");

  // Every tensor of `source` under `prefix`, renamed without it, in `dtype`.
  Status weights(const std::string& repo, const std::string& file, const tensor::SafetensorsFile& source,
                 const std::string& prefix, tensor::DType dtype);

  // The named tensors as they are.
  Status tensors(const std::string& repo, const std::string& file,
                 const std::vector<std::pair<std::string, tensor::Tensor>>& named);

 private:
  std::filesystem::path cache_;
};

// A client of the cache. With `endpoint` it may download from there;
// otherwise it stays offline.
Result<hub::HubClient> cache_hub_client(const std::filesystem::path& cache,
                                        const std::optional<std::string>& endpoint = std::nullopt);

// A new folder under the system's temporary directory.
std::filesystem::path make_temp_dir(const std::string& stem);

// As make_temp_dir; the folder is removed when the process exits.
std::filesystem::path make_process_temp_dir(const std::string& stem);

// One `Checkpoint` per process, made on first use by Checkpoint::create(root)
// in a folder named after `stem` that is removed at exit. Null, with the
// reason in `error`, when it cannot be made.
template <typename Checkpoint>
const Checkpoint* process_checkpoint(const std::string& stem, std::string* error) {
  static std::once_flag once;
  static const Checkpoint* checkpoint = nullptr;
  static std::string failure;
  std::call_once(once, [&] {
    auto made = Checkpoint::create(make_process_temp_dir(stem));
    if (made)
      checkpoint = new Checkpoint(std::move(*made));
    else
      failure = made.error();
  });
  if (!checkpoint && error) *error = failure;
  return checkpoint;
}

}  // namespace kivo::fixtures
