// The render record embedded in an MP4: one top-level "JSNX" box at the end
// of the file holding the record's compact JSON text. Rewriting never moves
// media data (chunk offsets in the movie box point into the file): an older
// "JSNX" box followed by other boxes becomes a "free" box of the same size,
// trailing ones are dropped, and the new box is appended. A file whose
// top-level box list is damaged is refused and left as it is: reading stops
// at the damage, so a box appended after it could not be read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/entities/queue.h"
#include "platform/result.h"

namespace kivo_core::files {

using entities::RenderModelV3;

// Replaces the embedded record of a ".mp4" file (other extensions: success,
// nothing done). The file is replaced atomically; on failure it is unchanged.
kivo::Status mp4_save_metadata(const std::string& path, const RenderModelV3& record);

// The record of the first top-level "JSNX" box; no record when the walk over
// the top-level boxes ends without one.
kivo::Result<std::optional<RenderModelV3>> mp4_load_metadata(const std::string& path);

// The box-level work, with the JSON text as bytes.
namespace mp4_boxes {

inline constexpr std::string_view kMetadataType = "JSNX";
// Upper bound for the payload read back from a metadata box.
inline constexpr uint64_t kMaxMetadataBytes = uint64_t{64} << 20;

// Rewrites the file at `path` with `json` as its metadata box (any extension).
// On success read_metadata_box finds `json`; a damaged box list or a payload
// above kMaxMetadataBytes fails and leaves the file unchanged.
kivo::Status replace_metadata_box(const std::string& path, std::string_view json);

// The payload of the first top-level metadata box, unchecked.
kivo::Result<std::optional<std::string>> read_metadata_box(const std::string& path);

}  // namespace mp4_boxes
}  // namespace kivo_core::files
