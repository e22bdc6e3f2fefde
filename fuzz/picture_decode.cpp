// Pictures decoded as the image commands decode them: through the source,
// size checks and loaders of app/files/vips_image.cpp, from a file. The
// first byte picks the format (the file's extension: PNG, JPEG, WebP, GIF,
// TIFF, PNM, PFM, Radiance, AVIF/HEIF, BMP, ICO, TGA, OpenEXR), the rest is
// the file. It is loaded by its extension (streamed and at random) and by
// its content, then cut to half and loaded again; what loads has every pixel
// computed (turned by its EXIF orientation, as the tools turn it) and is
// written as PNG. Any bytes get an answer: a picture inside
// the limits, or an error with a text.
#include <fcntl.h>
#include <unistd.h>
#include <vips/vips.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "app/pictures/vips_image.h"
#include "fuzz/fuzz_support.h"

namespace vips = kivo_lib::files::vips;

namespace {

constexpr std::array<const char*, 16> kExtensions = {"png", "jpg", "webp", "gif", "tif", "ppm", "pgm", "pbm",
                                                     "pfm", "hdr", "avif", "heic", "bmp", "ico", "tga", "exr"};

// Past this many pixels only the header is read: a fuzzed header may ask
// for any size the limits allow, which is slow to decode, not wrong.
constexpr uint64_t kMostDecodedPixels = uint64_t{1} << 20;

const kivo_fuzz::ScratchFile& file_for(const char* extension) {
  static std::map<std::string, std::unique_ptr<kivo_fuzz::ScratchFile>> files;
  auto& file = files[extension];
  if (!file) file = std::make_unique<kivo_fuzz::ScratchFile>(std::string("picture.") + extension);
  return *file;
}

// The folder written pictures go to (beside the scratch files).
int output_folder() {
  static const int folder = [] {
    const kivo_fuzz::ScratchFile marker("written");
    const std::string& path = marker.path();
    return ::open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }();
  return folder;
}

void check_failure(const std::string& text) { kivo_fuzz::check(!text.empty(), "a refusal has a text"); }

// Computes and writes what loaded, turned as it shows, as the tools turn it
// (a streamed picture held whole first when its turn reads out of order).
void use(kivo::Result<vips::Image>& loaded, vips::Access access) {
  if (!loaded) return check_failure(loaded.error());
  const uint64_t width = static_cast<uint64_t>(loaded->width()), height = static_cast<uint64_t>(loaded->height());
  kivo_fuzz::check(static_cast<bool>(vips::check_size(width, height)), "a loaded picture is inside the limits");
  if (width * height > kMostDecodedPixels) return;
  const int orientation = vips::shown_orientation(loaded->get());
  kivo_fuzz::check(orientation >= 1 && orientation <= 8, "an orientation is 1 to 8");
  vips::Image whole;
  if (access == vips::Access::Sequential && vips::turns_out_of_order(orientation)) {
    auto rgb = vips::to_rgb8(loaded->get());
    if (!rgb) return check_failure(rgb.error());
    auto held = vips::held_whole(rgb->get());
    if (!held) return check_failure(held.error());
    whole = std::move(*held);
  }
  auto shown = vips::upright(whole.get() ? whole.get() : loaded->get(), orientation);
  if (!shown) return check_failure(shown.error());
  auto rgb = vips::to_rgb8(shown->get());
  if (!rgb) return check_failure(rgb.error());
  const bool swapped = orientation >= 5;
  kivo_fuzz::check(rgb->width() == (swapped ? loaded->height() : loaded->width()) &&
                       rgb->height() == (swapped ? loaded->width() : loaded->height()) && rgb->get()->Bands == 3,
                   "8-bit RGB keeps the size, turned as it shows");
  const int out = ::openat(output_folder(), "out.png", O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  kivo_fuzz::check(out >= 0, "the output opens");
  if (auto ok = vips::save_png(rgb->get(), loaded->get(), out); !ok) check_failure(ok.error());
  ::close(out);
}

void decode_file(const char* extension, std::string_view bytes) {
  vips_error_clear();
  const auto& file = file_for(extension);
  file.write(bytes);
  auto opened = vips::open_picture(file.path());
  if (!opened) return check_failure(opened.error());
  for (const vips::Access access : {vips::Access::Sequential, vips::Access::Random}) {
    auto loaded = vips::load_by_extension(*opened, access);
    use(loaded, access);
  }
  auto loaded = vips::load_by_content(*opened);
  use(loaded, vips::Access::Sequential);
}

}  // namespace

// The leak check leaves out one leak clearly inside libvips: its OpenEXR
// loader (8.14) keeps its reader, about 80 bytes, when it refuses a file's
// header. KIVO calls that loader through load_by_name alone, so only what is
// allocated inside that call is left out. The libraries are built without
// frame pointers: allocations are traced the slow way, so the stack reaches
// KIVO's frames through theirs.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:kivo_lib::files::vips::(anonymous namespace)::load_by_name\n";
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vips::start();
  // One thread: the same input takes the same path each run.
  vips_concurrency_set(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* extension = kExtensions[data[0] % kExtensions.size()];
  const std::string_view bytes = kivo_fuzz::as_text(data + 1, size - 1);
  decode_file(extension, bytes);
  decode_file(extension, bytes.substr(0, bytes.size() / 2));
  return 0;
}
