#include "core/tensor/exif_orientation.h"

#include <libexif/exif-data.h>

#include <memory>
#include <string>

namespace kivo_core::files {
namespace {

constexpr std::string_view kExifHeader("Exif\0\0", 6);

struct ExifDataUnref {
  void operator()(ExifData* data) const { exif_data_unref(data); }
};

}  // namespace

int exif_orientation(std::string_view block) {
  // libexif finds the TIFF header behind "Exif\0\0" only.
  std::string prefixed;
  if (!block.starts_with(kExifHeader)) {
    prefixed.reserve(kExifHeader.size() + block.size());
    prefixed.append(kExifHeader).append(block);
    block = prefixed;
  }
  if (block.size() > UINT32_MAX) return 1;
  std::unique_ptr<ExifData, ExifDataUnref> data(exif_data_new());
  if (!data) return 1;
  // As the image library reads it: nothing added or moved to follow the
  // standard (that would make up an orientation the file does not hold).
  exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(data.get(), reinterpret_cast<const unsigned char*>(block.data()),
                      static_cast<unsigned int>(block.size()));
  ExifContent* first = data->ifd[EXIF_IFD_0];
  ExifEntry* entry = first ? exif_content_get_entry(first, EXIF_TAG_ORIENTATION) : nullptr;
  if (!entry || entry->format != EXIF_FORMAT_SHORT || entry->components != 1 || !entry->data || entry->size < 2) {
    return 1;
  }
  const int value = exif_get_short(entry->data, exif_data_get_byte_order(data.get()));
  return value >= 1 && value <= 8 ? value : 1;
}

int shown_orientation(std::string_view loader, std::string_view block) {
  if (block.empty() || !(loader.starts_with("jpegload") || loader.starts_with("pngload"))) return 1;
  return exif_orientation(block);
}

bool orientation_swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

ShownPlace shown_place(uint32_t x, uint32_t y, uint32_t width, uint32_t height, int orientation) {
  switch (orientation) {
    case 2: return {width - 1 - x, y};
    case 3: return {width - 1 - x, height - 1 - y};
    case 4: return {x, height - 1 - y};
    case 5: return {y, x};
    case 6: return {height - 1 - y, x};
    case 7: return {height - 1 - y, width - 1 - x};
    case 8: return {y, width - 1 - x};
    default: return {x, y};
  }
}

}  // namespace kivo_core::files
