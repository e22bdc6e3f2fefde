#include "core/tensor/latent_preview.h"

#include "core/files/file_names.h"
#include "core/files/png_metadata.h"
#include "core/tensor/checked.h"
#include "core/tensor/image_io.h"
#include "core/tensor/tensor_helpers.h"

namespace kivo_core::tensor {

kivo::Result<std::string> latent_to_image(const Tensor& preview, const std::string& path,
                                          std::optional<uint64_t> suffix, const entities::RenderModelV3* record) {
  auto pixels = checked([&] {
    if (!preview.defined() || preview.dim() != 4) {
      fail("unexpected rank, expected: 4, got: " + std::to_string(preview.defined() ? preview.dim() : 0) + " (" +
           kivo::tensor::describe(preview) + ")");
    }
    const int64_t h = preview.size(2), w = preview.size(3);
    Tensor upscaled = unwrap(bilinear_interpolate(preview, 4 * h, 4 * w));
    Tensor image = upscaled.select(0, 0);
    image = ((image + 1.0) / 2.0);
    // clamp() keeps NaN; it must not reach the byte conversion.
    image = at::nan_to_num(image, 0.5).clamp(0.0, 1.0);
    return (image * 255.0).to(at::kByte).to(at::kCPU);
  });
  if (!pixels.ok()) return kivo::make_error(pixels.error());

  const std::string name = files::output_filename(path, 1, 1, suffix.has_value(), suffix.value_or(0));
  auto saved = record ? files::save_image(*pixels, name, *record) : files::save_image(*pixels, name);
  if (!saved.ok()) return kivo::make_error(saved.error());
  return name;
}

}  // namespace kivo_core::tensor
