#include "app/files/image_tools.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include "app/files/app_folder.h"
#include "app/files/canny_edges.h"
#include "app/files/source_path.h"
#include "app/files/vips_image.h"
#include "core/db/db.h"
#include "core/files/utf8_check.h"
#include "platform/json/format.h"
#include "platform/runtime/freed_memory.h"

namespace kivo_lib::files {
namespace {

using kivo_core::files::ResampleFilter;
using vips::Access;
using vips::Image;

kivo::Error library_error() { return kivo::make_error(vips::error_text()); }

// 8-bit luminance with the BT.709 weights, rounded.
kivo::Result<Image> luma8(VipsImage* rgb) {
  const double weights[3] = {0.2126, 0.7152, 0.0722};
  Image matrix(vips_image_new_matrix_from_array(3, 1, weights, 3));
  if (!matrix.get()) return library_error();
  Image mixed, rounded, bytes, tagged;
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
  kivo::Status read(uint32_t y, uint8_t* out) {
    if (!region_) return library_error();
    if (y < strip_first_ || y >= strip_end_) {
      const int rows = std::min<int>(kStripRows, image_->Ysize - static_cast<int>(y));
      VipsRect rect{0, static_cast<int>(y), image_->Xsize, rows};
      if (vips_region_prepare(region_, &rect) != 0) return library_error();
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
  uint32_t strip_first_ = 1, strip_end_ = 0;
};

// An image over pixels it owns: they are freed when the library closes it.
kivo::Result<Image> image_owning(std::vector<uint8_t> pixels, uint32_t width, uint32_t height, int bands,
                                 VipsInterpretation type) {
  auto* owned = new std::vector<uint8_t>(std::move(pixels));
  Image out(vips_image_new_from_memory(owned->data(), owned->size(), static_cast<int>(width),
                                       static_cast<int>(height), bands, VIPS_FORMAT_UCHAR));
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
  if (vips_bandjoin(parts, noise.out(), 3, nullptr) != 0 || vips_add(rgb, noise.get(), sum.out(), nullptr) != 0 ||
      vips_floor(sum.get(), floored.out(), nullptr) != 0 || vips_cast_uchar(floored.get(), bytes.out(), nullptr) != 0 ||
      vips_copy(bytes.get(), tagged.out(), "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    return library_error();
  }
  return tagged;
}

using Operation = std::function<kivo::Result<Image>(Image& decoded)>;

// Applies `operation` to the decoded source and writes the result.
kivo::Result<std::string> run_tool_on(const std::string& path, const std::string& stem, vips::Image& decoded,
                                      const std::string& folder, const std::string& suffix,
                                      const Operation& operation, std::stop_token stop) {
  auto result = operation(decoded);
  if (!result) return kivo::make_error(result.error());
  // A result the operation made whole (resized, edges) is computed again
  // from its own pixels while written.
  const vips::StopWhenAsked stop_writing(result->get(), stop);
  const std::string app_folder = kivo_core::db::app_dir();
  std::error_code error;
  std::filesystem::create_directories(app_folder, error);
  if (error) return kivo::make_error("cannot create " + app_folder + ": " + error.message());
  // Reached without following a link: a link in place of the folder would
  // carry the output anywhere.
  auto out_folder = open_app_sub_folder(app_folder, folder);
  if (!out_folder) return kivo::make_error(out_folder.error());
  const std::string name = stem + "-" + suffix + ".png";
  // A link at the name is replaced by the new file, never followed.
  if (auto saved = vips::save_png(result->get(), decoded.get(), out_folder->get(), name); !saved) {
    return kivo::make_error(saved.error());
  }
  return app_folder + folder + "/" + name;
}

// Reads the source, applies `operation` and writes `{stem}-{suffix}.png` into
// the app folder's `folder`.
kivo::Result<std::string> run_tool(const std::string& path, Access access, const std::string& folder,
                                   const std::string& suffix, const Operation& operation, std::stop_token stop) {
  if (auto ok = check_source_path(path); !ok) return kivo::make_error(ok.error());
  const auto stem = image_stem(path);
  if (!stem) return kivo::make_error("no file name in " + path);
  if (auto bad = kivo_core::files::utf8_error(*stem)) return kivo::make_error("file name is not UTF-8: " + *bad);
  kivo::Result<std::string> answer = [&]() -> kivo::Result<std::string> {
    const vips::LibraryTurn turn;
    auto decoded = vips::load_by_extension(path, access);
    if (!decoded) return kivo::make_error(decoded.error());
    const vips::StopWhenAsked stop_reading(decoded->get(), stop);
    return run_tool_on(path, *stem, *decoded, folder, suffix, operation, stop);
  }();
  // Every buffer of the picture is freed by now, decoded or not: what its
  // loader took (ImageMagick's pixels, OpenEXR's header) goes back too.
  kivo::runtime::release_freed_memory();
  return answer;
}

kivo::Result<Image> rgb_of(Image& decoded) { return vips::to_rgb8(decoded.get()); }

}  // namespace

std::optional<std::string> image_stem(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

ResampleFilter resample_filter_named(std::string_view name) {
  if (name == "Nearest") return ResampleFilter::Nearest;
  if (name == "Triangle") return ResampleFilter::Triangle;
  if (name == "CatmullRom") return ResampleFilter::CatmullRom;
  if (name == "Gaussian") return ResampleFilter::Gaussian;
  return ResampleFilter::Lanczos3;
}

kivo::Result<std::string> add_noise_to_image(const std::string& path, std::stop_token stop) {
  return run_tool(path, Access::Sequential, "temp", "noise", [](Image& decoded) -> kivo::Result<Image> {
    auto rgb = rgb_of(decoded);
    if (!rgb) return rgb;
    return add_noise(rgb->get());
  }, stop);
}

kivo::Result<std::string> image_resize(const std::string& path, uint32_t width, uint32_t height,
                                       std::string_view filter_name, std::stop_token stop) {
  if (auto ok = vips::check_size(width, height); !ok) return kivo::make_error(ok.error());
  const ResampleFilter filter = resample_filter_named(filter_name);
  const std::string suffix = "_" + std::to_string(width) + "x" + std::to_string(height);
  return run_tool(path, Access::Sequential, "resized", suffix, [&](Image& decoded) -> kivo::Result<Image> {
    auto rgb = rgb_of(decoded);
    if (!rgb) return rgb;
    RowReader rows(rgb->get());
    std::vector<uint8_t> pixels;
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
  }, stop);
}

kivo::Result<std::string> find_edges(const std::string& path, std::stop_token stop) {
  return run_tool(path, Access::Sequential, "temp", "edge", [](Image& decoded) -> kivo::Result<Image> {
    auto rgb = rgb_of(decoded);
    if (!rgb) return rgb;
    auto grey = luma8(rgb->get());
    if (!grey) return grey;
    return canny(grey->get());
  }, stop);
}

kivo::Result<std::string> luma_map(const std::string& path, std::stop_token stop) {
  return run_tool(path, Access::Sequential, "temp", "luma", [](Image& decoded) -> kivo::Result<Image> {
    auto rgb = rgb_of(decoded);
    if (!rgb) return rgb;
    return luma8(rgb->get());
  }, stop);
}

kivo::Result<std::string> gaussian_blur(const std::string& path, float sigma, std::stop_token stop) {
  if (!(sigma > 0.0f && sigma <= 100.0f)) {
    return kivo::make_error("sigma must be greater than 0 and at most 100, not " + std::to_string(sigma));
  }
  return run_tool(path, Access::Sequential, "temp", "blur", [sigma](Image& decoded) -> kivo::Result<Image> {
    auto rgb = rgb_of(decoded);
    if (!rgb) return rgb;
    return blur8(rgb->get(), sigma);
  }, stop);
}

kivo::Result<std::string> invert_image(const std::string& path, std::stop_token stop) {
  return run_tool(path, Access::Sequential, "temp", "invert", [](Image& decoded) -> kivo::Result<Image> {
    auto rgb = rgb_of(decoded);
    if (!rgb) return rgb;
    Image inverted, tagged;
    if (vips_invert(rgb->get(), inverted.out(), nullptr) != 0 ||
        vips_copy(inverted.get(), tagged.out(), "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
      return library_error();
    }
    return tagged;
  }, stop);
}

kivo::Result<std::string> rotate_image(const std::string& path, std::stop_token stop) {
  const std::string line = "rotate image " + kivo::json::debug_quoted(path) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return run_tool(path, Access::Random, "temp", "rotate", [](Image& decoded) -> kivo::Result<Image> {
    auto rgb = rgb_of(decoded);
    if (!rgb) return rgb;
    Image turned;
    if (vips_rot(rgb->get(), turned.out(), VIPS_ANGLE_D90, nullptr) != 0) return library_error();
    return turned;
  }, stop);
}

}  // namespace kivo_lib::files
