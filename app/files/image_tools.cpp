#include "app/files/image_tools.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "app/files/app_folder.h"
#include "app/files/output_names.h"
#include "app/files/source_path.h"
#include "app/pictures/picture_file.h"
#include "app/pictures/picture_workers.h"
#include "app/pictures/worker_output_checks.h"
#include "core/db/db.h"
#include "core/files/utf8_check.h"
#include "platform/json/format.h"

namespace kivo_lib::files {
namespace {

using pictures::PictureRequest;
using pictures::PictureTask;

kivo::Status copy_all(int from, int to) {
  struct stat info{};
  if (::fstat(from, &info) != 0) return kivo::make_error(std::strerror(errno));
  off_t at = 0;
  while (at < info.st_size) {
    const ssize_t n = ::sendfile(to, from, &at, static_cast<size_t>(info.st_size - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kivo::make_error(n < 0 ? std::strerror(errno) : "the picture ended early");
  }
  return kivo::Status::success();
}

// Checks the source and opens it, hands it with a memory file to a picture
// worker, and puts what the worker handed back (sealed and checked by then)
// in place at `{stem}-{suffix}.png` in the app folder's `folder`.
kivo::Result<std::string> run_tool(const std::string& path, PictureRequest request, const std::string& folder,
                                   const std::string& suffix, std::stop_token stop) {
  // Every refusal names the picture, as it can be shown.
  auto refused = [&](std::string_view text) { return kivo::make_error(pictures::picture_error(path, text)); };
  if (auto ok = check_source_path(path); !ok) return kivo::make_error(pictures::text_naming(path, ok.error()));
  const auto stem = image_stem(path);
  if (!stem) return kivo::make_error("no file name in " + pictures::shown_name(path));
  if (auto bad = kivo_core::files::utf8_error(*stem)) return refused("file name is not UTF-8: " + *bad);
  if (auto loader = vips::loader_of_extension(vips::lower_extension(path)); !loader) return refused(loader.error());
  auto file = vips::open_picture(path);
  if (!file) return refused(file.error());
  const std::string app_folder = kivo_core::db::app_dir();
  std::error_code error;
  std::filesystem::create_directories(app_folder, error);
  if (error) return kivo::make_error("cannot create " + app_folder + ": " + error.message());
  // Reached without following a link: a link in place of the folder would
  // carry the output anywhere.
  auto out_folder = open_app_sub_folder(app_folder, folder);
  if (!out_folder) return kivo::make_error(out_folder.error());
  // What the worker names in its texts; the extension stays the one given.
  request.name = pictures::shown_name(path);
  request.size = file->size;
  const auto cost = vips::picture_cost(*file);
  request.expected_bytes = cost.expected_bytes;
  request.pixels = cost.pixels;
  request.sample_bytes = cost.sample_bytes;
  UniqueFd output(::memfd_create("kivo-picture-output", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!output.valid()) return kivo::make_error("cannot make room for the picture: " + std::string(std::strerror(errno)));
  auto answer = pictures::picture_workers().run(request, file->fd.get(), output.get(), stop);
  if (!answer) return kivo::make_error(answer.error());
  if (!answer->ok) return kivo::make_error(answer->error);
  const std::string source = std::filesystem::path(path).lexically_normal().string();
  // Replaces only this source's own earlier output: nothing else at a name,
  // a link included, is written over or followed.
  auto name = put_output(out_folder->get(), *stem + "-" + suffix, source,
                         [&](int fd) { return copy_all(output.get(), fd); });
  if (!name) return kivo::make_error(name.error());
  return app_folder + folder + "/" + *name;
}

PictureRequest task(PictureTask what) {
  PictureRequest request;
  request.task = what;
  return request;
}

}  // namespace

std::optional<std::string> image_stem(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

kivo::Result<std::string> add_noise_to_image(const std::string& path, std::stop_token stop) {
  return run_tool(path, task(PictureTask::Noise), "temp", "noise", stop);
}

kivo::Result<std::string> image_resize(const std::string& path, uint32_t width, uint32_t height,
                                       std::string_view filter_name, std::stop_token stop) {
  if (auto ok = vips::check_size(width, height); !ok) return kivo::make_error(ok.error());
  PictureRequest request = task(PictureTask::Resize);
  request.width = width;
  request.height = height;
  request.filter = std::string(filter_name);
  const std::string suffix = "_" + std::to_string(width) + "x" + std::to_string(height);
  return run_tool(path, std::move(request), "resized", suffix, stop);
}

kivo::Result<std::string> find_edges(const std::string& path, std::stop_token stop) {
  return run_tool(path, task(PictureTask::Edges), "temp", "edge", stop);
}

kivo::Result<std::string> luma_map(const std::string& path, std::stop_token stop) {
  return run_tool(path, task(PictureTask::Luma), "temp", "luma", stop);
}

kivo::Result<std::string> gaussian_blur(const std::string& path, float sigma, std::stop_token stop) {
  if (!(sigma > 0.0f && sigma <= 100.0f)) {
    return kivo::make_error("sigma must be greater than 0 and at most 100, not " + std::to_string(sigma));
  }
  PictureRequest request = task(PictureTask::Blur);
  request.sigma = sigma;
  return run_tool(path, std::move(request), "temp", "blur", stop);
}

kivo::Result<std::string> invert_image(const std::string& path, std::stop_token stop) {
  return run_tool(path, task(PictureTask::Invert), "temp", "invert", stop);
}

kivo::Result<std::string> rotate_image(const std::string& path, std::stop_token stop) {
  const std::string line = "rotate image " + kivo::json::debug_quoted(path) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return run_tool(path, task(PictureTask::Rotate), "temp", "rotate", stop);
}

}  // namespace kivo_lib::files
