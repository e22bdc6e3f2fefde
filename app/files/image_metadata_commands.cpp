#include "app/files/image_metadata_commands.h"

#include <string_view>

#include "app/files/source_path.h"
#include "app/pictures/picture_file.h"
#include "app/pictures/picture_workers.h"
#include "app/pictures/worker_output_checks.h"
#include "core/files/files.h"
#include "core/files/mp4_video_size.h"

namespace kivo_lib::files {
namespace {

std::string size_json(uint64_t width, uint64_t height) {
  return "{\"height\":" + std::to_string(height) + ",\"width\":" + std::to_string(width) + "}";
}

// A text that names the picture shows its name as every text does; the
// system's own texts stay as they were.
kivo::Error naming_shown(const std::string& path, const std::string& text) {
  return kivo::make_error(pictures::text_naming(path, text));
}

// The file is opened once; a folder is answered in the system's words.
// Every pixel is decoded in a picture worker, so a damaged file is refused.
kivo::Result<std::string> image_size(const std::string& path, std::stop_token stop) {
  auto file = vips::open_picture(path, vips::FolderAnswer::SystemError);
  if (!file) return naming_shown(path, file.error());
  pictures::PictureRequest request;
  request.task = pictures::PictureTask::Measure;
  // What the worker names in its texts; the extension stays the one given.
  request.name = pictures::shown_name(path);
  request.size = file->size;
  const auto cost = vips::picture_cost(*file);
  request.small = cost.small;
  request.expected_bytes = cost.expected_bytes;
  auto answer = pictures::picture_workers().run(request, file->fd.get(), -1, std::move(stop));
  if (!answer) return kivo::make_error(answer.error());
  if (!answer->ok) return kivo::make_error(answer->error);
  // What a worker says is checked as any outside size.
  if (auto ok = vips::check_size(answer->width, answer->height); !ok) return kivo::make_error(ok.error());
  return size_json(answer->width, answer->height);
}

// The answer for a path that is refused, has no extension or names a video;
// nothing for a picture.
std::optional<kivo::Result<std::string>> answer_without_picture(const std::string& input) {
  if (auto ok = check_source_path(input); !ok) return naming_shown(input, ok.error());
  const auto extension = kivo_core::files::file_extension(input);
  if (!extension) return kivo::make_error("no metadata");
  if (*extension == "mp4") {
    auto size = kivo_core::files::mp4_video_size(input);
    if (!size) return naming_shown(input, size.error());
    return size_json(size->width, size->height);
  }
  return std::nullopt;
}

}  // namespace

std::optional<kivo::Result<std::string>> image_metadata_at_once(const std::string& input) {
  if (auto answer = answer_without_picture(input)) return answer;
  auto file = vips::open_picture(input, vips::FolderAnswer::SystemError);
  if (!file) return naming_shown(input, file.error());
  return std::nullopt;
}

kivo::Result<std::string> get_image_metadata(const std::string& input, std::stop_token stop) {
  if (auto answer = answer_without_picture(input)) return std::move(*answer);
  return image_size(input, std::move(stop));
}

kivo::Result<std::string> png_load_metadata(const std::string& path) {
  if (auto ok = check_source_path(path); !ok) return kivo::make_error(ok.error() + " error getting png no metadata");
  auto record = kivo_core::files::load_metadata(path);
  if (!record) return kivo::make_error(record.error() + " error getting png no metadata");
  if (!record->has_value()) return kivo::make_error("no metadata");
  return (*record)->to_json_text();
}

}  // namespace kivo_lib::files
