/*
 * Tells picture formats apart by their first bytes, then gives the fewest bytes and the declared
 * pixel size for a format. sniff_format compares against fixed signatures, and its result is what
 * the other functions take. declared_size leaves the parsing to read_picture_header and accepts
 * the answer only when both agree on the format. Nothing here keeps state between calls.
 */
#include "app/pictures/image_signature.h"

#include "platform/image/picture_header.h"

namespace kivo_lib::files {
namespace {

// substr cuts at the end of s, so input shorter than the prefix, or empty, simply does not match.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

kivo::image::PictureFormat picture_format(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return kivo::image::PictureFormat::Png;
    case ImageFormat::Jpeg: return kivo::image::PictureFormat::Jpeg;
    case ImageFormat::Webp: return kivo::image::PictureFormat::Webp;
    case ImageFormat::Gif: return kivo::image::PictureFormat::Gif;
    // Formats without a case here become Unknown; a new one that declares its size needs its own
    // case.
    default: return kivo::image::PictureFormat::Unknown;
  }
}

}  // namespace

std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Webp: return "WebP";
    case ImageFormat::Gif: return "GIF";
    case ImageFormat::Tiff: return "TIFF";
    case ImageFormat::Heif: return "HEIF";
    case ImageFormat::Pnm: return "PNM";
    case ImageFormat::Radiance: return "Radiance";
    case ImageFormat::OpenExr: return "OpenEXR";
    // With no default, a compiler can warn when a format added to the enum is missing here.
    case ImageFormat::Other: break;
  }
  return "image";
}

ImageFormat sniff_format(std::string_view lead) {
  if (starts_with(lead, std::string_view("\x89PNG\r\n\x1a\n", 8))) return ImageFormat::Png;
  if (starts_with(lead, "\xff\xd8\xff")) return ImageFormat::Jpeg;
  // RIFF is a container shared with other kinds of file, so the name at byte 8 decides. The length
  // check comes first because substr throws when its start lies past the end.
  if (starts_with(lead, "RIFF") && lead.size() >= 12 && lead.substr(8, 4) == "WEBP") return ImageFormat::Webp;
  if (starts_with(lead, "GIF87a") || starts_with(lead, "GIF89a")) return ImageFormat::Gif;
  // The explicit length keeps the zero byte: as a plain literal "II*\0" would end after three
  // characters. II and MM are the two byte orders, * marks classic TIFF and + BigTIFF.
  if (starts_with(lead, std::string_view("II*\0", 4)) || starts_with(lead, std::string_view("MM\0*", 4)) ||
      starts_with(lead, std::string_view("II+\0", 4)) || starts_with(lead, std::string_view("MM\0+", 4))) {
    return ImageFormat::Tiff;
  }
  // Bytes 0 to 3 hold the box's size, which varies, so matching starts at byte 4. The brand after
  // it is not looked at.
  if (lead.size() >= 12 && lead.substr(4, 4) == "ftyp") return ImageFormat::Heif;
  // Takes P1 to P6, Pf and PF; P7 falls through to Other.
  if (lead.size() >= 2 && lead[0] == 'P' &&
      ((lead[1] >= '1' && lead[1] <= '6') || lead[1] == 'f' || lead[1] == 'F')) {
    return ImageFormat::Pnm;
  }
  if (starts_with(lead, "#?")) return ImageFormat::Radiance;
  if (starts_with(lead, "\x76\x2f\x31\x01")) return ImageFormat::OpenExr;
  return ImageFormat::Other;
}

size_t minimum_file_size(ImageFormat format) {
  switch (format) {
    // The sums: PNG 8 + 25, WebP 12 + 8 + 5, GIF 6 + 7.
    case ImageFormat::Png: return 33;   // signature and header chunk
    case ImageFormat::Jpeg: return 4;   // start of image and a marker
    case ImageFormat::Webp: return 25;  // RIFF header, chunk header, smallest frame header
    case ImageFormat::Gif: return 13;   // signature and screen descriptor
    case ImageFormat::Tiff: return 8;
    case ImageFormat::Heif: return 12;
    case ImageFormat::Pnm: return 3;
    case ImageFormat::Radiance: return 2;
    case ImageFormat::OpenExr: return 8;
    case ImageFormat::Other: break;
  }
  // Even an unknown format needs one byte, so an empty file is always too short.
  return 1;
}

std::optional<DeclaredSize> declared_size(ImageFormat format, std::string_view lead) {
  const kivo::image::PictureHeader header = kivo::image::read_picture_header(lead);
  if (header.kind != kivo::image::PictureHeader::Kind::Size || header.format != picture_format(format)) {
    return std::nullopt;
  }
  // A JPEG without a height gives it later, in a DNL segment.
  if (header.format == kivo::image::PictureFormat::Jpeg && header.height == 0) return std::nullopt;
  return DeclaredSize{header.width, header.height};
}

}  // namespace kivo_lib::files
