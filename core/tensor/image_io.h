// Pixels between image files and tensors. save_image writes a (3, height,
// width) u8 tensor (red, green, blue) in the format of the path's extension;
// image_to_tensor and image_preprocess read a file as a (1, 3, height, width)
// tensor on the CPU with values byte * 2/255 - 1, the range the autoencoders
// encode. image_preprocess first resizes to fill and crops both sides down
// to multiples of 32.
#pragma once

#include <string>

#include "core/entities/queue.h"
#include "platform/result.h"
#include "platform/tensor/dtype.h"
#include "platform/tensor/tensor_fwd.h"

namespace kivo_core::files {

kivo::Status save_image(const kivo::tensor::Tensor& image, const std::string& path);
// The same with the render record embedded (PNG), written in one atomic
// replacement: a kill never leaves the picture without its record.
kivo::Status save_image(const kivo::tensor::Tensor& image, const std::string& path,
                        const entities::RenderModelV3& record);

kivo::Result<kivo::tensor::Tensor> image_to_tensor(const std::string& path, kivo::tensor::DType dtype);

// An image with a side shorter than 32 pixels is refused (its target side
// would be 0).
kivo::Result<kivo::tensor::Tensor> image_preprocess(const std::string& path, kivo::tensor::DType dtype);

}  // namespace kivo_core::files
