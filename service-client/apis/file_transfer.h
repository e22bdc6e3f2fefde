// The hand-built file transfers of network renders: multipart uploads of a
// finished output, of a preview or result image, and of an image-to-image
// source; downloads of a finished output, of an image-to-image source and of
// a profile image. An upload answered with a status outside 200..299 failed.
// A download streams to a temporary file in the target folder under a size
// limit that fits its kind, and is renamed to the safe form of the name its
// content-disposition header gives. A PNG or JPEG is accepted only when its
// header's width and height lie within the program's image limits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service-client/apis/configuration.h"
#include "service-client/apis/downloaded_file.h"
#include "service-client/apis/error.h"
#include "service-client/apis/picture_header.h"
#include "service-client/apis/typed_error.h"
#include "service-client/apis/user_api.h"

namespace kivo_art::apis::file_transfer {

// A refused upload's body, whatever JSON it holds.
KIVO_ART_TYPED_ERROR(UploadError);

struct UploadReply {
  std::string url;
  int status = 0;
  std::string content;  // the reply body as text
};

// Which image-to-image source: path segment "network_renders_img2img" or
// "network_renders_img2img2".
enum class SourceSlot { First, Second };
std::string_view slot_segment(SourceSlot slot);

// POST /network_renders_file (key): parts name, network_render_id, file;
// the name is the last component of the path.
ApiResult<UploadReply, UploadError> upload_render_file(const Configuration& config, std::string_view network_render_id,
                                                       const std::string& file_path);
// POST /network_renders_image (key): the same parts.
ApiResult<UploadReply, UploadError> upload_render_image(const Configuration& config,
                                                        std::string_view network_render_id,
                                                        const std::string& file_path);
// POST /network_renders_img2img or /network_renders_img2img2 (key): the same
// parts, named with the safe form of the file's name.
ApiResult<UploadReply, UploadError> upload_network_render_image(const Configuration& config,
                                                                std::string_view network_render_id,
                                                                const std::string& file_path, SourceSlot slot);

// What a download may hold. A declared length above the limit is refused
// before anything is written, a body that grows past it is cut off.
struct DownloadLimits {
  uint64_t max_bytes = 0;
  // Files named "*.mp4" (render outputs): videos.
  uint64_t max_video_bytes = 0;  // 0: no video expected, max_bytes holds
  uint64_t max_picture_side = kMaxPictureSide;
  uint64_t max_picture_pixels = kMaxPicturePixels;
};

// A picture the program renders or reads (16384 pixels a side at most) fits
// this many bytes, even stored with little compression.
inline constexpr uint64_t kMaxPictureBytes = uint64_t{256} << 20;
inline constexpr uint64_t kMaxVideoBytes = uint64_t{4} << 30;
inline constexpr uint64_t kMaxProfileImageBytes = uint64_t{16} << 20;

enum class FileKind { RenderOutput, SourceImage, ProfileImage };
DownloadLimits limits_for(FileKind kind);

// GET /network_renders_file/{id}
ApiResult<DownloadedFile, user_api::ProfileImageIdGetError> api_get_network_render_finished(
    const Configuration& config, std::string_view network_render_id, const std::string& folder);
// GET /network_renders_img2img/{id} or /network_renders_img2img2/{id}
ApiResult<DownloadedFile, user_api::ProfileImageIdGetError> api_get_network_render_image_source(
    const Configuration& config, std::string_view network_render_id, SourceSlot slot, const std::string& folder);

// A download's temporary file is named ".kivo-download-" and six letters or
// digits; true for such a name (the start-up cleanup removes those left by a
// killed download).
inline constexpr std::string_view kDownloadTempPrefix = ".kivo-download-";
bool is_download_temp_name(std::string_view name);

// The download procedure shared by the three downloads; `path` begins with
// "/" and has its parameters encoded. A file over the limits is refused: a
// transport error for its length (also when the folder's file system has
// not that much free space: an I/O error), a decode error for a picture's
// size or an unreadable picture header; nothing of it stays in the folder.
ApiResult<DownloadedFile, user_api::ProfileImageIdGetError> download_file(const Configuration& config,
                                                                          const std::string& path,
                                                                          const std::string& folder,
                                                                          const DownloadLimits& limits);

}  // namespace kivo_art::apis::file_transfer
