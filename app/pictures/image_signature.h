// What the leading bytes of an image file say before any decoder sees it:
// the format their signature names and, where the format keeps it in its
// first bytes (PNG, GIF, WebP, JPEG), the pixel size the header declares.
// The image library's loaders assume a file that is at least a header of
// their format (an empty WebP or GIF file trips an assertion that ends the
// process), so files are checked against these first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo_lib::files {

enum class ImageFormat { Png, Jpeg, Webp, Gif, Tiff, Heif, Pnm, Radiance, OpenExr, Other };

// "PNG", "JPEG", ...; "image" for Other.
std::string_view format_name(ImageFormat format);

// The format whose signature the bytes start with; Other when none.
ImageFormat sniff_format(std::string_view lead);

// The fewest bytes a file of the format needs to hold its header.
size_t minimum_file_size(ImageFormat format);

struct DeclaredSize {
  uint64_t width = 0;
  uint64_t height = 0;
};

// The size the header in `lead` declares; none when the format keeps it
// further in or the bytes end before it. JPEG segments are walked up to the
// first frame header within `lead`.
std::optional<DeclaredSize> declared_size(ImageFormat format, std::string_view lead);

}  // namespace kivo_lib::files
