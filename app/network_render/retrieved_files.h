// Where a file that came home from the service goes in a local folder. The
// service names the file, but it must never overwrite an unrelated one: a
// file of that name is replaced only when it holds the same render (the
// same embedded render id), kept when its bytes are identical, and passed
// over otherwise for the first free "stem-1.ext", "stem-2.ext", ...
// A file arrives first in a staging folder of its own in "temp"; a process
// killed meanwhile leaves that folder, which the start-up sweep recognises by
// its name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kivo_lib::network_render {

// A private folder "<app>/temp/.kivo-retrieve-XXXXXX" for one download,
// removed with what it holds when it goes away. path() is empty when the
// folder could not be made.
class StagingFolder {
 public:
  explicit StagingFolder(const std::string& app_dir);
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// True for the name of a staging folder (also ".kivo-profile-XXXXXX", which
// profile-image downloads took before they shared this folder).
bool is_staging_folder_name(std::string_view name);

// Moves `staged` into `folder` (no trailing "/") under `name` or its first
// usable numbered form; answers the path of the file that now holds the
// content. `render_id`: the render embedded in the staged file, if any.
kivo::Result<std::string> place_retrieved_file(const std::string& staged, const std::string& folder,
                                               const std::string& name, const std::optional<std::string>& render_id);

}  // namespace kivo_lib::network_render
