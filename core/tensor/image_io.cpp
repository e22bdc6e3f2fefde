#include "core/tensor/image_io.h"

#include "core/files/png_metadata.h"
#include "core/tensor/checked.h"
#include "core/tensor/image_codec.h"
#include "core/tensor/image_resize.h"
#include "platform/text/quoted_text.h"

namespace kivo_core::files {

using kivo::tensor::Tensor;
using kivo_core::tensor::checked;
using kivo_core::tensor::fail;
using kivo::text::quoted_path;

namespace {

Tensor rgb_to_tensor(const RgbImage& image, kivo::tensor::DType dtype) {
  Tensor bytes = at::from_blob(const_cast<uint8_t*>(image.pixels.data()),
                               {static_cast<int64_t>(image.height), static_cast<int64_t>(image.width), 3},
                               at::TensorOptions().dtype(at::kByte));
  return (bytes.permute({2, 0, 1}).to(kivo::tensor::to_scalar_type(dtype)) * (2.0 / 255.0) - 1.0).unsqueeze(0);
}

}  // namespace

namespace {

kivo::Result<RgbImage> rgb_of(const Tensor& image, const std::string& path) {
  return checked([&] {
    if (!image.defined() || image.dim() != 3) {
      fail("unexpected rank, expected: 3, got: " + std::to_string(image.defined() ? image.dim() : 0) + " (" +
           kivo::tensor::describe(image) + ")");
    }
    if (image.size(0) != 3) fail("save_image expects an input of shape (3, height, width)");
    if (image.scalar_type() != at::kByte) {
      fail(std::string("unexpected dtype, expected: u8, got: ") + c10::toString(image.scalar_type()));
    }
    RgbImage rgb;
    rgb.height = static_cast<uint32_t>(image.size(1));
    rgb.width = static_cast<uint32_t>(image.size(2));
    Tensor flat = image.permute({1, 2, 0}).contiguous().to(at::kCPU).reshape({-1});
    rgb.pixels.assign(flat.data_ptr<uint8_t>(), flat.data_ptr<uint8_t>() + flat.numel());
    if (rgb.pixels.size() != static_cast<size_t>(rgb.width) * rgb.height * 3) fail("error saving image " + quoted_path(path));
    return rgb;
  });
}

}  // namespace

kivo::Status save_image(const Tensor& image, const std::string& path) {
  auto pixels = rgb_of(image, path);
  if (!pixels.ok()) return kivo::make_error(pixels.error());
  return encode_image_file(*pixels, path);
}

kivo::Status save_image(const Tensor& image, const std::string& path, const entities::RenderModelV3& record) {
  auto pixels = rgb_of(image, path);
  if (!pixels.ok()) return kivo::make_error(pixels.error());
  auto bytes = encode_image_bytes(*pixels, image_extension(path));
  if (!bytes.ok()) return kivo::make_error(bytes.error());
  return png_write_with_metadata(path, *bytes, record);
}

kivo::Result<Tensor> image_to_tensor(const std::string& path, kivo::tensor::DType dtype) {
  auto image = decode_image_file(path);
  if (!image.ok()) return kivo::make_error(image.error());
  return checked([&] { return rgb_to_tensor(*image, dtype); });
}

kivo::Result<Tensor> image_preprocess(const std::string& path, kivo::tensor::DType dtype) {
  auto image = decode_image_file(path);
  if (!image.ok()) return kivo::make_error(image.error());
  const uint32_t width = image->width & ~31u;
  const uint32_t height = image->height & ~31u;
  if (width == 0 || height == 0) {
    return kivo::make_error("image of " + std::to_string(image->width) + "x" + std::to_string(image->height) +
                            " is too small: both sides must be at least 32 pixels");
  }
  auto filled = resize_to_fill(*image, width, height);
  if (!filled.ok()) return kivo::make_error(filled.error());
  return checked([&] { return rgb_to_tensor(*filled, dtype); });
}

}  // namespace kivo_core::files
