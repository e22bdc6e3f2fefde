/*
 * Builds each picture tool's result from a decoded image. The public operations first bring their
 * input to 8-bit RGB, then pass it to a helper or a library call, and hand back the first error
 * met. Steps that leave whole numbers, such as blur and noise, are brought back to bytes and given
 * their interpretation again. Resizing and edges instead pull rows through a RowReader into a
 * buffer, so their pixels are finished on return, and the image made over that buffer frees it.
 */
#include "app/pictures/picture_operations.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "app/pictures/canny_edges.h"
#include "core/tensor/image_resize.h"

namespace kivo_lib::files {

// Names are matched exactly, case included: "nearest" gives Lanczos3, with no error.
kivo_core::files::ResampleFilter resample_filter_named(std::string_view name) {
  using kivo_core::files::ResampleFilter;
  if (name == "Nearest") return ResampleFilter::Nearest;
  if (name == "Triangle") return ResampleFilter::Triangle;
  if (name == "CatmullRom") return ResampleFilter::CatmullRom;
  if (name == "Gaussian") return ResampleFilter::Gaussian;
  return ResampleFilter::Lanczos3;
}

}  // namespace kivo_lib::files

namespace kivo_lib::files::vips {
namespace {

using kivo_core::files::ResampleFilter;

kivo::Error library_error() { return kivo::make_error(error_text()); }

// 8-bit luminance with the BT.709 weights, rounded.
kivo::Result<Image> luma8(VipsImage* rgb) {
  // The weights sum to 1, so a pixel with three equal channels keeps its value: the worker may
  // feed grey through here twice and get the same grey.
  const double weights[3] = {0.2126, 0.7152, 0.0722};
  Image matrix(vips_image_new_matrix_from_array(3, 1, weights, 3));
  if (!matrix.get()) return library_error();
  // The library's images keep references to what they are computed from, so these intermediate
  // handles may go while the returned lazy image still needs their work.
  Image mixed, rounded, bytes, tagged;
  // The cast alone would drop the fraction. Magenta (255, 0, 255) mixes to 72.624, which rint
  // makes 73 where the cast would give 72.
  if (vips_recomb(rgb, mixed.out(), matrix.get(), nullptr) != 0 ||
      vips_rint(mixed.get(), rounded.out(), nullptr) != 0 ||
      vips_cast_uchar(rounded.get(), bytes.out(), nullptr) != 0 ||
      vips_copy(bytes.get(), tagged.out(), "interpretation", VIPS_INTERPRETATION_B_W, nullptr) != 0) {
    return library_error();
  }
  return tagged;
}

// Separable Gaussian of standard deviation `sigma`, kernel radius
// ceil(2 sigma), weights normalised to sum 1; edges repeat the border pixel.
// The result is clamped to 0..255 with its fraction dropped.
kivo::Result<Image> blur8(VipsImage* image, double sigma) {
  // Sigma 1.4 gives ceil(2.8) = 3, so seven weights. Sigma must be above zero, as the weights
  // divide by its square.
  const int radius = static_cast<int>(std::ceil(2.0 * sigma));
  std::vector<double> weights(2 * radius + 1);
  double total = 0.0;
  for (int x = -radius; x <= radius; ++x) {
    weights[x + radius] = std::exp(-(x * x) / (2.0 * sigma * sigma));
    total += weights[x + radius];
  }
  for (double& w : weights) w /= total;
  Image mask(vips_image_new_matrix_from_array(static_cast<int>(weights.size()), 1, weights.data(),
                                              static_cast<int>(weights.size())));
  if (!mask.get()) return library_error();
  Image blurred, floored, bytes, tagged;
  // The one-row mask is run along the rows and then down the columns. Float precision matters
  // because the normalised weights are fractions, which integer precision would round. The
  // interpretation is copied from the input, since both grey and RGB come through here.
  if (vips_convsep(image, blurred.out(), mask.get(), "precision", VIPS_PRECISION_FLOAT, nullptr) != 0 ||
      vips_floor(blurred.get(), floored.out(), nullptr) != 0 ||
      vips_cast_uchar(floored.get(), bytes.out(), nullptr) != 0 ||
      vips_copy(bytes.get(), tagged.out(), "interpretation", image->Type, nullptr) != 0) {
    return library_error();
  }
  return tagged;
}

// Rows of an 8-bit image pulled top to bottom in strips.
class RowReader {
 public:
  RowReader(VipsImage* image) : image_(image), region_(vips_region_new(image)) {}
  ~RowReader() {
    if (region_) g_object_unref(region_);
  }
  // Rows outside the current strip cause up to 64 rows from y on to be computed; the rest are
  // plain copies. In a picture of 100 rows, row 0 prepares 0 to 63 and row 64 prepares the last
  // 36. y must be below the height, and out must hold a full line of every band.
  kivo::Status read(uint32_t y, uint8_t* out) {
    // The constructor cannot return an error, so a region that could not be made is reported at
    // the first read.
    if (!region_) return library_error();
    if (y < strip_first_ || y >= strip_end_) {
      const int rows = std::min<int>(kStripRows, image_->Ysize - static_cast<int>(y));
      VipsRect rect{0, static_cast<int>(y), image_->Xsize, rows};
      if (vips_region_prepare(region_, &rect) != 0) return library_error();
      // Recorded only once the strip is ready, so a failed prepare never marks its rows as held.
      strip_first_ = y;
      strip_end_ = y + static_cast<uint32_t>(rows);
    }
    const size_t bytes = static_cast<size_t>(VIPS_IMAGE_SIZEOF_LINE(image_));
    const auto* row = reinterpret_cast<const uint8_t*>(VIPS_REGION_ADDR(region_, 0, static_cast<int>(y)));
    std::copy_n(row, bytes, out);
    return kivo::Status::success();
  }

 private:
  static constexpr int kStripRows = 64;
  VipsImage* image_;
  VipsRegion* region_;
  // An empty range at the start, so that the first read prepares a strip whichever row it asks
  // for.
  uint32_t strip_first_ = 1, strip_end_ = 0;
};

// An image over pixels it owns: they are freed when the library closes it.
kivo::Result<Image> image_owning(std::vector<uint8_t> pixels, uint32_t width, uint32_t height, int bands,
                                 VipsInterpretation type) {
  // The library uses this memory in place without copying it, so the vector lives on the heap
  // until the image closes.
  auto* owned = new std::vector<uint8_t>(std::move(pixels));
  Image out(vips_image_new_from_memory(owned->data(), owned->size(), static_cast<int>(width),
                                       static_cast<int>(height), bands, VIPS_FORMAT_UCHAR));
  // No image means no close signal, so the pixels are freed here. Past this point the signal
  // handler owns them, and deleting them here too would free them twice.
  if (!out.get()) {
    delete owned;
    return library_error();
  }
  g_signal_connect(out.get(), "postclose",
                   G_CALLBACK(+[](VipsImage*, gpointer data) { delete static_cast<std::vector<uint8_t>*>(data); }),
                   owned);
  out.get()->Type = type;
  return out;
}

// Smoothed rows are pulled through the pipeline as the edges need them: the
// picture is held once, as the one-byte answer.
kivo::Result<Image> canny(VipsImage* grey) {
  auto smooth = blur8(grey, 1.4);
  if (!smooth) return kivo::make_error(smooth.error());
  const auto width = static_cast<uint32_t>(smooth->width()), height = static_cast<uint32_t>(smooth->height());
  RowReader rows(smooth->get());
  // The reader and the smoothed image are locals used by reference: they serve only while
  // canny_edges runs, and the answer is its own buffer.
  auto edges = canny_edges([&](uint32_t y, uint8_t* out) { return rows.read(y, out); }, width, height, 1.0f, 128.0f);
  if (!edges) return kivo::make_error(edges.error());
  return image_owning(std::move(*edges), width, height, 1, VIPS_INTERPRETATION_B_W);
}

kivo::Result<Image> add_noise(VipsImage* rgb) {
  thread_local std::mt19937_64 entropy{std::random_device{}()};
  const uint64_t seed = entropy();
  Image bands[3];
  for (int c = 0; c < 3; ++c) {
    // One independent stream per channel from the call's seed.
    const auto channel_seed = static_cast<int>(static_cast<uint32_t>((seed >> (c * 16)) ^ (seed * (c + 1))));
    if (vips_gaussnoise(bands[c].out(), rgb->Xsize, rgb->Ysize, "mean", 0.0, "sigma", 10.0, "seed", channel_seed,
                        nullptr) != 0) {
      return library_error();
    }
  }
  VipsImage* parts[3] = {bands[0].get(), bands[1].get(), bands[2].get()};
  Image noise, sum, floored, bytes, tagged;
  // The noise is floating point, so the sum can leave 0..255 without wrapping, and the cast clamps
  // it: 250 + 12.3 ends as 255, 3 - 7.5 as 0. In between, floor drops the fraction, so 9.6 becomes
  // 9.
  if (vips_bandjoin(parts, noise.out(), 3, nullptr) != 0 || vips_add(rgb, noise.get(), sum.out(), nullptr) != 0 ||
      vips_floor(sum.get(), floored.out(), nullptr) != 0 || vips_cast_uchar(floored.get(), bytes.out(), nullptr) != 0 ||
      vips_copy(bytes.get(), tagged.out(), "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    return library_error();
  }
  return tagged;
}

}  // namespace

kivo::Result<Image> noisy(VipsImage* decoded) {
  auto rgb = to_rgb8(decoded);
  if (!rgb) return rgb;
  return add_noise(rgb->get());
}

kivo::Result<Image> resized(VipsImage* decoded, uint32_t width, uint32_t height, std::string_view filter_name) {
  const ResampleFilter filter = resample_filter_named(filter_name);
  auto rgb = to_rgb8(decoded);
  if (!rgb) return rgb;
  RowReader rows(rgb->get());
  std::vector<uint8_t> pixels;
  // At an unchanged size the rows are copied as they are and the filter has no effect. Rows are
  // packed without padding: at width 100, row 2 starts at byte 600.
  if (static_cast<uint32_t>(rgb->width()) == width && static_cast<uint32_t>(rgb->height()) == height) {
    pixels.resize(static_cast<size_t>(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y) {
      if (auto ok = rows.read(y, pixels.data() + static_cast<size_t>(y) * width * 3); !ok) {
        return kivo::make_error(ok.error());
      }
    }
  } else {
    auto resampled = kivo_core::files::resample_rows(
        static_cast<uint32_t>(rgb->width()), static_cast<uint32_t>(rgb->height()), 3,
        [&](uint32_t y, uint8_t* out) { return rows.read(y, out); }, width, height, filter,
        kivo_core::files::BetweenPasses::EightBit);
    if (!resampled) return kivo::make_error(resampled.error());
    pixels = std::move(*resampled);
  }
  return image_owning(std::move(pixels), width, height, 3, VIPS_INTERPRETATION_sRGB);
}

// The picture goes through RGB even when it is grey already, because luma8's matrix takes three
// bands. Unlike the lazy tools, this reads the whole source before it returns.
kivo::Result<Image> edges(VipsImage* decoded) {
  auto rgb = to_rgb8(decoded);
  if (!rgb) return rgb;
  auto grey = luma8(rgb->get());
  if (!grey) return grey;
  return canny(grey->get());
}

kivo::Result<Image> luma(VipsImage* decoded) {
  auto rgb = to_rgb8(decoded);
  if (!rgb) return rgb;
  return luma8(rgb->get());
}

// Each channel is blurred on its own. Sigma 2.5 gives radius 5, so 11 weights in each direction.
kivo::Result<Image> blurred(VipsImage* decoded, double sigma) {
  auto rgb = to_rgb8(decoded);
  if (!rgb) return rgb;
  return blur8(rgb->get(), sigma);
}

// Conversion to RGB comes first so that an alpha band is gone by then and is not inverted as if it
// were a colour.
kivo::Result<Image> inverted(VipsImage* decoded) {
  auto rgb = to_rgb8(decoded);
  if (!rgb) return rgb;
  Image flipped, tagged;
  if (vips_invert(rgb->get(), flipped.out(), nullptr) != 0 ||
      vips_copy(flipped.get(), tagged.out(), "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    return library_error();
  }
  return tagged;
}

// The first row of the result is the source's left column read from the bottom up, so the source
// must allow reading out of row order; the worker loads it with random access for this task. A
// 300x200 picture becomes 200x300.
kivo::Result<Image> rotated(VipsImage* decoded) {
  auto rgb = to_rgb8(decoded);
  if (!rgb) return rgb;
  Image turned;
  if (vips_rot(rgb->get(), turned.out(), VIPS_ANGLE_D90, nullptr) != 0) return library_error();
  return turned;
}

}  // namespace kivo_lib::files::vips
