#include "noise_pictures.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

namespace kivo_lib::pictures::testing {

void write_noise_picture(const std::filesystem::path& path, int width, int height) {
  static const bool started = VIPS_INIT("picture-workers-test") == 0;
  ASSERT_TRUE(started);
  VipsImage* noise = nullptr;
  VipsImage* bytes = nullptr;
  VipsImage* rgb = nullptr;
  ASSERT_EQ(vips_gaussnoise(&noise, width, height, "mean", 128.0, "sigma", 50.0, nullptr), 0);
  ASSERT_EQ(vips_cast_uchar(noise, &bytes, nullptr), 0);
  VipsImage* bands[3] = {bytes, bytes, bytes};
  ASSERT_EQ(vips_bandjoin(bands, &rgb, 3, nullptr), 0);
  EXPECT_EQ(vips_image_write_to_file(rgb, path.c_str(), nullptr), 0) << vips_error_buffer();
  for (VipsImage* image : {noise, bytes, rgb}) g_object_unref(image);
}

}  // namespace kivo_lib::pictures::testing
