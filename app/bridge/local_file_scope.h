// Which local files the page may load through "/asset?path=...": images and
// videos inside the app folder (its sub-folders wherever they are linked to)
// with no path component starting with ".", plus any file the user picked or
// dropped since start. Everything else is out of scope.
//
// The scope opens what it admits and the route serves that descriptor: a
// path inside the app folder is opened beneath it without following any
// link (beneath_path.h); a picked file is opened at the real path it had
// when picked, without following a link at its name, and only when the
// opened file still lies at that path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/files/beneath_path.h"

namespace kivo_lib::bridge {

// Files the user picked in a dialog or dropped on the window, by real path.
class PickedFiles {
 public:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
  };

  // Nothing is recorded when the path does not name an existing file.
  void remember(const std::string& path);
  // The file recorded at this real path when it was picked.
  std::optional<Identity> find(const std::string& real_path) const;
  bool contains(const std::string& real_path) const { return find(real_path).has_value(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Identity> real_paths_;
};

// A file in scope, opened for reading.
struct ScopedFile {
  kivo_lib::files::UniqueFd fd;
  uint64_t size = 0;
  std::string media_type;  // "application/octet-stream" for a picked file of another kind
};

class LocalFileScope {
 public:
  // An empty app folder admits only picked files.
  LocalFileScope(std::string app_folder, const PickedFiles& picked);

  // The regular file `path` names, opened, or nothing when it is outside the
  // scope or cannot be opened.
  std::optional<ScopedFile> open(std::string_view path) const;

 private:
  std::optional<ScopedFile> open_picked(const std::string& path) const;
  std::optional<ScopedFile> open_in_app_folder(const std::string& path) const;

  std::string app_folder_;
  const PickedFiles& picked_;
};

// "image/png", "video/mp4", ... for the image and video file names the
// scope admits inside the app folder; nothing for any other name.
std::optional<std::string_view> media_type_of(std::string_view path);

}  // namespace kivo_lib::bridge
