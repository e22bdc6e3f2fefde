#include "service-client/apis/file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/files/regular_file.h"
#include "service-client/apis/content_type.h"
#include "service-client/apis/file_names.h"
#include "service-client/apis/request.h"
#include "service-client/apis/urlencode.h"

namespace kivo_art::apis::file_transfer {

namespace {

using user_api::ProfileImageIdGetError;

struct FileCloser {
  std::FILE* f = nullptr;
  ~FileCloser() {
    if (f) std::fclose(f);
  }
};

ApiResult<UploadReply, UploadError> upload(const Configuration& config, const std::string& path,
                                           std::string_view network_render_id, const std::string& file_path,
                                           const std::optional<std::string>& name) {
  if (!name) return Error<UploadError>(IoError{"no file name in the path " + file_path});
  const auto opened = kivo::files::open_regular_file(file_path);
  if (opened.wrong_kind) return Error<UploadError>(IoError{kivo::files::not_regular_file_text(file_path)});
  if (!opened.ok()) return Error<UploadError>(IoError{std::strerror(opened.error)});
  FileCloser file{::fdopen(opened.fd, "rb")};
  if (!file.f) {
    const int error = errno;
    ::close(opened.fd);
    return Error<UploadError>(IoError{std::strerror(error)});
  }
  const struct stat& st = opened.info;

  HttpRequest http;
  http.method = "POST";
  http.url = config.base_address + path;
  if (config.api_key) http.headers.push_back(api_key_header(*config.api_key));
  http.form.push_back(FormPart{"name", *name, nullptr, 0, {}, {}});
  http.form.push_back(FormPart{"network_render_id", std::string(network_render_id), nullptr, 0, {}, {}});
  http.form.push_back(
      FormPart{"file", {}, file.f, static_cast<uint64_t>(st.st_size), *name, std::string(kOctetStream)});

  std::string raw;
  bool too_large = false;
  const size_t limit = config.client->options().max_reply_bytes;
  HttpExchange x = config.client->perform(
      http, [](const HttpHead&) { return BodyAction::Receive; },
      [&](const char* data, size_t size) {
        if (raw.size() + size > limit) {
          too_large = true;
          return false;
        }
        raw.append(data, size);
        return true;
      });
  if (!x.ok) {
    return Error<UploadError>(
        TransportError{x.failure.code, too_large ? "the reply body is larger than the client accepts"
                                                 : std::move(x.failure.message)});
  }
  const std::string content_type = usable_content_type(x.head.header("content-type"));
  std::string text = body_text(raw, content_type);
  const int status = static_cast<int>(x.head.status);
  if (status < 200 || status > 299) {
    ResponseContent<UploadError> rc;
    rc.status = static_cast<uint16_t>(status);
    auto entity = UploadError::read(text);
    if (entity) rc.entity = std::move(*entity);
    rc.content = std::move(text);
    return Error<UploadError>(std::move(rc));
  }
  return UploadReply{http.url, status, std::move(text)};
}

// libcurl's code for a file over the size it may have.
constexpr int kFileTooLargeCode = 63;

bool is_video_name(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".mp4";
}

// The Content-Length of a reply, when it gives a usable one.
std::optional<uint64_t> declared_length(const HttpHead& head) {
  const auto value = head.header("content-length");
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// `declared`: the length the reply gives; nothing for a body that grew past
// the limit while it arrived.
std::string length_error(std::optional<uint64_t> declared, uint64_t limit) {
  return "the file is larger than the client accepts (" +
         (declared ? std::to_string(*declared) + " bytes, at most " + std::to_string(limit)
                   : "more than " + std::to_string(limit) + " bytes") +
         ")";
}

}  // namespace

std::string_view slot_segment(SourceSlot slot) {
  return slot == SourceSlot::First ? "network_renders_img2img" : "network_renders_img2img2";
}

ApiResult<UploadReply, UploadError> upload_render_file(const Configuration& config, std::string_view network_render_id,
                                                       const std::string& file_path) {
  return upload(config, "/network_renders_file", network_render_id, file_path, last_path_component(file_path));
}

ApiResult<UploadReply, UploadError> upload_render_image(const Configuration& config,
                                                        std::string_view network_render_id,
                                                        const std::string& file_path) {
  return upload(config, "/network_renders_image", network_render_id, file_path, last_path_component(file_path));
}

ApiResult<UploadReply, UploadError> upload_network_render_image(const Configuration& config,
                                                                std::string_view network_render_id,
                                                                const std::string& file_path, SourceSlot slot) {
  const auto last = last_path_component(file_path);
  const auto name = last ? safe_file_name(*last) : std::nullopt;
  return upload(config, "/" + std::string(slot_segment(slot)), network_render_id, file_path, name);
}

DownloadLimits limits_for(FileKind kind) {
  DownloadLimits limits;
  switch (kind) {
    case FileKind::RenderOutput:
      limits.max_bytes = kMaxPictureBytes;
      limits.max_video_bytes = kMaxVideoBytes;
      break;
    case FileKind::SourceImage:
      limits.max_bytes = kMaxPictureBytes;
      break;
    case FileKind::ProfileImage:
      limits.max_bytes = kMaxProfileImageBytes;
      break;
  }
  return limits;
}

ApiResult<DownloadedFile, ProfileImageIdGetError> api_get_network_render_finished(const Configuration& config,
                                                                                  std::string_view network_render_id,
                                                                                  const std::string& folder) {
  return download_file(config, "/network_renders_file/" + urlencode(network_render_id), folder,
                       limits_for(FileKind::RenderOutput));
}

ApiResult<DownloadedFile, ProfileImageIdGetError> api_get_network_render_image_source(
    const Configuration& config, std::string_view network_render_id, SourceSlot slot, const std::string& folder) {
  return download_file(config, "/" + std::string(slot_segment(slot)) + "/" + urlencode(network_render_id), folder,
                       limits_for(FileKind::SourceImage));
}

bool is_download_temp_name(std::string_view name) {
  constexpr size_t kRandomPart = 6;  // the XXXXXX that mkostemp fills
  if (name.size() != kDownloadTempPrefix.size() + kRandomPart || !name.starts_with(kDownloadTempPrefix)) return false;
  for (char c : name.substr(kDownloadTempPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

ApiResult<DownloadedFile, ProfileImageIdGetError> download_file(const Configuration& config, const std::string& path,
                                                                const std::string& folder,
                                                                const DownloadLimits& limits) {
  HttpRequest http;
  http.method = "GET";
  http.url = config.base_address + path;
  if (config.user_agent) {
    http.headers.push_back(config.user_agent->empty() ? "User-Agent;" : "User-Agent: " + *config.user_agent);
  }

  std::string folder_path = folder;
  while (folder_path.size() > 1 && folder_path.back() == '/') folder_path.pop_back();

  bool success = false;
  std::optional<std::string> name;
  std::string temp_path;
  int fd = -1;
  std::string local_error;  // a local failure that stopped the transfer
  std::string raw;          // the body of a refused download
  uint64_t written = 0;
  bool too_large = false;
  const size_t limit = config.client->options().max_reply_bytes;
  uint64_t file_limit = limits.max_bytes;
  std::string size_error;   // the file is over its limit

  auto on_head = [&](const HttpHead& head) {
    success = head.status >= 200 && head.status <= 299;
    if (!success) return BodyAction::Receive;
    if (const auto disposition = head.header("content-disposition")) {
      if (const auto given = content_disposition_filename(*disposition)) name = safe_file_name(*given);
    }
    if (!name) return BodyAction::Stop;
    if (limits.max_video_bytes > 0 && is_video_name(*name)) file_limit = limits.max_video_bytes;
    if (const auto declared = declared_length(head)) {
      if (*declared > file_limit) {
        size_error = length_error(*declared, file_limit);
        return BodyAction::Stop;
      }
      struct statvfs fs {};
      if (::statvfs(folder_path.c_str(), &fs) == 0 &&
          *declared > static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize)) {
        local_error = "not enough free disk space for " + std::to_string(*declared) + " bytes";
        return BodyAction::Stop;
      }
    }
    temp_path = folder_path + "/" + std::string(kDownloadTempPrefix) + "XXXXXX";
    fd = mkostemp(temp_path.data(), O_CLOEXEC);
    if (fd < 0) {
      local_error = std::strerror(errno);
      temp_path.clear();
      return BodyAction::Stop;
    }
    return BodyAction::Receive;
  };
  auto on_body = [&](const char* data, size_t size) {
    if (!success) {
      if (raw.size() + size > limit) {
        too_large = true;
        return false;
      }
      raw.append(data, size);
      return true;
    }
    if (written + size > file_limit) {
      size_error = length_error(std::nullopt, file_limit);
      return false;
    }
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        local_error = std::strerror(errno);
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
      written += static_cast<uint64_t>(n);
    }
    return true;
  };
  HttpExchange x = config.client->perform(http, on_head, on_body);

  auto discard = [&]() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!temp_path.empty()) ::unlink(temp_path.c_str());
  };
  if (!local_error.empty()) {
    discard();
    return Error<ProfileImageIdGetError>(IoError{local_error});
  }
  if (!size_error.empty()) {
    discard();
    return Error<ProfileImageIdGetError>(TransportError{kFileTooLargeCode, size_error});
  }
  if (!x.ok) {
    discard();
    return Error<ProfileImageIdGetError>(
        TransportError{x.failure.code, too_large ? "the reply body is larger than the client accepts"
                                                 : std::move(x.failure.message)});
  }
  if (!success) {
    const std::string content_type = usable_content_type(x.head.header("content-type"));
    ResponseContent<ProfileImageIdGetError> rc;
    rc.status = static_cast<uint16_t>(x.head.status);
    rc.content = body_text(raw, content_type);
    auto entity = ProfileImageIdGetError::read(rc.content);
    if (entity) rc.entity = std::move(*entity);
    return Error<ProfileImageIdGetError>(std::move(rc));
  }
  if (!name) {
    discard();
    return Error<ProfileImageIdGetError>(DecodeError{"the reply names no usable file in its content-disposition header"});
  }
  // A picture is accepted only within the image limits, checked from its
  // header before anything decodes it.
  auto picture = read_picture_size(fd);
  if (!picture) {
    discard();
    return Error<ProfileImageIdGetError>(DecodeError{picture.error()});
  }
  if (*picture) {
    if (auto fits = check_picture_size(**picture, limits.max_picture_side, limits.max_picture_pixels); !fits) {
      discard();
      return Error<ProfileImageIdGetError>(DecodeError{fits.error()});
    }
  }
  ::fchmod(fd, 0644);  // an ordinary user file, not a private temporary one
  const bool synced = ::fsync(fd) == 0;
  const int sync_errno = errno;
  const bool closed = ::close(fd) == 0;
  fd = -1;
  if (!synced || !closed) {
    const std::string why = std::strerror(synced ? errno : sync_errno);
    discard();
    return Error<ProfileImageIdGetError>(IoError{why});
  }
  DownloadedFile out{*name, folder_path + "/" + *name, written};
  if (::rename(temp_path.c_str(), out.path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    discard();
    return Error<ProfileImageIdGetError>(IoError{why});
  }
  return out;
}

}  // namespace kivo_art::apis::file_transfer
