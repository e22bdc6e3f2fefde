// The render record embedded in a PNG: one zTXt chunk with the keyword
// "pixelnote" whose text is the record's JSON written as a list of byte
// values ("[123,34,...]"). The chunk is spliced into the file at chunk level;
// the image data, palette, transparency, colour-space and other chunks are
// kept byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/entities/queue.h"
#include "platform/result.h"

namespace kivo_core::files {

using entities::RenderModelV3;

// Replaces the embedded record of a ".png" file (other extensions: success,
// nothing done). The file is replaced atomically; on failure it is unchanged.
kivo::Status png_save_metadata(const std::string& path, const RenderModelV3& record);

// Writes `png` (a whole encoded PNG) to a ".png" `path` with the record
// embedded, in one atomic replacement, so the file is never seen without its
// record; prints the line png_save_metadata prints. Other extensions: the
// bytes written as given.
kivo::Status png_write_with_metadata(const std::string& path, std::string_view png, const RenderModelV3& record);

// The record in the first zTXt chunk before the image data (one whose
// checksum is wrong is passed over, as browsers pass it over), whatever its
// keyword; no record when there is none or its text is no byte list (then the
// line "\"error parsing\"" is printed).
kivo::Result<std::optional<RenderModelV3>> png_load_metadata(const std::string& path);

// The chunk-level work, on bytes in memory.
namespace png_chunks {

inline constexpr std::string_view kMetadataKeyword = "pixelnote";
// Upper bound for a decompressed text; larger ones are refused.
inline constexpr size_t kMaxTextBytes = size_t{64} << 20;

// "[b0,b1,...]" with the decimal byte values, no blanks.
std::string to_byte_list(std::string_view bytes);

// Inverse of to_byte_list: brackets are stripped from both ends, the rest is
// split at commas, each piece must be a decimal 0..255 with an optional "+".
// Nothing when a piece is not such a number.
std::optional<std::string> parse_byte_list(std::string_view text);

// A new PNG with one zTXt "pixelnote" chunk holding `text` right after IHDR;
// every earlier "pixelnote" zTXt chunk is dropped, all other bytes kept.
kivo::Result<std::string> splice_metadata_chunk(std::string_view png, std::string_view text);

// The decompressed text of the first zTXt chunk before the image data.
kivo::Result<std::optional<std::string>> first_ztxt_text(std::string_view png);
// The same from a file, reading only the chunks before the image data (each
// length checked against the file's size before it is read).
kivo::Result<std::optional<std::string>> first_ztxt_text_in_file(const std::string& path);

}  // namespace png_chunks
}  // namespace kivo_core::files
