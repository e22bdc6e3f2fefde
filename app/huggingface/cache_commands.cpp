#include "app/huggingface/cache_commands.h"

#include <filesystem>
#include <iostream>

#include "app/files/folder_listing.h"
#include "platform/hub/hub_env.h"
#include "platform/hub/hub_names.h"
#include "platform/hub/hub_token.h"

namespace kivo_lib::huggingface {

namespace fs = std::filesystem;
using kivo::make_error;
using kivo_lib::files::create_dir_if_missing;
using kivo_lib::files::list_directories;
using kivo_lib::files::os_error_debug;
using kivo_lib::files::os_error_text;

kivo::Result<std::vector<std::string>> list_huggingface_cache() {
  auto cache = kivo::hub::hub_cache_dir();
  if (!cache) return make_error(cache.error());
  return list_directories(cache->string());
}

kivo::Result<std::string> hf_repo_to_local_folder(const std::string& reponame) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = reponame.find('/', start);
    parts.push_back(reponame.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (parts.size() < 2)
    return make_error("Invalid repository id " + kivo::hub::quote_text(reponame) + ": expected owner/name");
  for (const auto& part : {parts[0], parts[1]})
    for (char c : part)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\')
        return make_error("Invalid repository id " + kivo::hub::quote_text(reponame));

  auto cache = kivo::hub::hub_cache_dir();
  if (!cache) return make_error(cache.error());
  fs::path snapshots = *cache / ("models--" + parts[0] + "--" + parts[1]) / "snapshots";
  std::error_code ec;
  bool exists = fs::exists(snapshots, ec);
  if (ec) return make_error(os_error_text(ec));
  if (!exists) return make_error("not found");
  auto folders = list_directories(snapshots.string());
  if (!folders) return make_error(folders.error());
  if (folders->empty()) return make_error("not found");
  return folders->front();
}

kivo::Result<std::string> get_huggingface_token() {
  auto path = kivo::hub::hub_token_path();
  if (!path) return make_error("No Token");
  auto token = kivo::hub::read_token_file(*path);
  if (!token) return make_error("No Token");
  return kivo::hub::mask_token(*token);
}

kivo::Status set_huggingface_token(const std::string& token) {
  if (token.empty()) return kivo::Status::success();
  if (!kivo::hub::token_fits_header(kivo::hub::trim_unicode_space(token)))
    return make_error("Invalid token: only visible ASCII characters are allowed");

  auto path = kivo::hub::hub_token_path();
  if (!path) return make_error("Error creating token file");
  std::cout << "token path " << kivo::hub::quote_text(path->string()) << std::endl;

  // The hub home holds the token: created owner-only when missing.
  const fs::path home = path->parent_path();
  if (auto made = create_dir_if_missing(home.string(), 0700); !made) return make_error("Error creating token file");
  std::cout << "read dir ReadDir(" << kivo::hub::quote_text(home.string()) << ")" << std::endl;

  // Replaced, not rewritten in place: a link planted at the path is not followed.
  if (const int error = kivo::hub::write_token_file(*path, token); error != 0) {
    std::cout << "Error creating file " << os_error_debug(error) << std::endl;
    return make_error("Error creating token file");
  }
  return kivo::Status::success();
}

}  // namespace kivo_lib::huggingface
