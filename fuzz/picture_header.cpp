// Picture headers: any bytes give one answer, the same whether read from
// memory or from a file, and a prefix that already answers agrees with the
// whole input (downloads judge a picture from its first bytes).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

#include "fuzz/fuzz_support.h"
#include "platform/image/picture_header.h"

using kivo::image::PictureHeader;

namespace {

bool same(const PictureHeader& a, const PictureHeader& b) {
  return a.kind == b.kind && a.format == b.format && a.width == b.width && a.height == b.height;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = kivo_fuzz::as_text(data, size);
  const PictureHeader whole = kivo::image::read_picture_header(bytes);
  if (whole.kind == PictureHeader::Kind::Size) {
    kivo_fuzz::check(whole.format != kivo::image::PictureFormat::Unknown, "a size comes with its format");
    kivo::image::picture_size_fit(whole.width, whole.height);
  }
  for (const size_t cut : {size / 2, size / 3, size > 0 ? size - 1 : 0}) {
    const PictureHeader part = kivo::image::read_picture_header(bytes.substr(0, cut));
    kivo_fuzz::check(part.kind == PictureHeader::Kind::NeedMore || same(part, whole),
                     "a prefix that answers agrees with the whole input");
  }
  static const kivo_fuzz::ScratchFile file("picture");
  file.write(bytes);
  const int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
  kivo_fuzz::check(fd >= 0, "the scratch file opens");
  const auto from_file = kivo::image::read_picture_header(fd);
  ::close(fd);
  kivo_fuzz::check(from_file.ok() && same(*from_file, whole), "a file reads as its bytes do");
  return 0;
}
