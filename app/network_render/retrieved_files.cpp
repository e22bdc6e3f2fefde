#include "app/network_render/retrieved_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdlib.h>

#include <unistd.h>

#include "core/files/files.h"

namespace kivo_lib::network_render {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStagingPrefix = ".kivo-retrieve-";
constexpr std::string_view kFormerProfileStagingPrefix = ".kivo-profile-";
constexpr size_t kStagingRandomPart = 6;  // the XXXXXX that mkdtemp fills

bool same_bytes(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  char ba[65536];
  char bb[65536];
  for (;;) {
    fa.read(ba, sizeof ba);
    fb.read(bb, sizeof bb);
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (std::memcmp(ba, bb, static_cast<size_t>(fa.gcount())) != 0) return false;
  }
}

bool holds_render(const std::string& path, const std::string& render_id) {
  auto record = kivo_core::files::load_metadata(path);
  return record.ok() && record->has_value() && (*record)->id && *(*record)->id == render_id;
}

std::string numbered(const std::string& name, int n) {
  if (n == 0) return name;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + "-" + std::to_string(n);
  return name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
}

}  // namespace

StagingFolder::StagingFolder(const std::string& app_dir) {
  std::error_code ec;
  fs::create_directories(app_dir + "temp", ec);
  std::string pattern = app_dir + "temp/" + std::string(kStagingPrefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

StagingFolder::~StagingFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

bool is_staging_folder_name(std::string_view name) {
  std::string_view rest;
  if (name.starts_with(kStagingPrefix)) rest = name.substr(kStagingPrefix.size());
  else if (name.starts_with(kFormerProfileStagingPrefix)) rest = name.substr(kFormerProfileStagingPrefix.size());
  else return false;
  if (rest.size() != kStagingRandomPart) return false;
  for (char c : rest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

kivo::Result<std::string> place_retrieved_file(const std::string& staged, const std::string& folder,
                                               const std::string& name, const std::optional<std::string>& render_id) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  for (int n = 0; n < 10000; ++n) {
    const std::string target = folder + "/" + numbered(name, n);
    const auto status = fs::symlink_status(target, ec);
    if (!fs::exists(status)) {
      // Claimed by creating it, so a concurrent placement cannot take it too.
      if (::link(staged.c_str(), target.c_str()) != 0) {
        if (errno == EEXIST) continue;
        if (errno == EXDEV && fs::copy_file(staged, target, fs::copy_options::none, ec)) {
          std::remove(staged.c_str());
          return target;
        }
        return kivo::make_error("cannot write " + target + ": " + std::strerror(errno));
      }
      std::remove(staged.c_str());
      return target;
    }
    if (!fs::is_regular_file(status)) continue;
    if (same_bytes(staged, target)) {
      std::remove(staged.c_str());
      return target;
    }
    if (render_id && holds_render(target, *render_id)) {
      if (std::rename(staged.c_str(), target.c_str()) != 0) {
        return kivo::make_error("cannot replace " + target + ": " + std::strerror(errno));
      }
      return target;
    }
  }
  return kivo::make_error("no free name for " + name + " in " + folder);
}

}  // namespace kivo_lib::network_render
