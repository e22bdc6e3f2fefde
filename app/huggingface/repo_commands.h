// Commands on one hub repository: its file list (hf_repo_files), owner, name
// and total size (hf_repo_info), one file's commit, ETag and size
// (hf_file_info), the model-info record (hf_model_info) and the download of
// one file into the local cache (hf_download_file). Each call builds the hub
// client with default settings (HF_HOME, its token file, HF_ENDPOINT,
// HF_HUB_OFFLINE) and answers the client's error text unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace kivo_lib::huggingface {

struct HfRepoInfo {
  std::string organization;
  std::string model;
  uint64_t size = 0;
};

struct Metadata {
  std::string commit_hash;
  std::string etag;
  uint64_t size = 0;
};

nlohmann::ordered_json to_json(const HfRepoInfo& info);
nlohmann::ordered_json to_json(const Metadata& metadata);

kivo::Result<std::vector<std::string>> hf_repo_files(const std::string& reponame);

// Sizes of the files whose metadata request succeeded, asked one after
// another; "No Repo Found" (after all requests) for an id that does not
// split into exactly two parts.
kivo::Result<HfRepoInfo> hf_repo_info(const std::string& reponame);

kivo::Result<Metadata> hf_file_info(const std::string& filename, const std::string& reponame);

// The record with all 28 keys.
kivo::Result<nlohmann::ordered_json> hf_model_info(const std::string& reponame);

// Downloads at revision "main" and prints where the file landed. `progress`
// (may be empty) is the hub client's progress hook for this download.
kivo::Status hf_download_file(const std::string& reponame, const std::string& filename,
                              std::function<void(uint64_t received, uint64_t total)> progress = nullptr);

}  // namespace kivo_lib::huggingface
