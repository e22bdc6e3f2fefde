// Image files to and from tensors: shapes, value mapping, the PNG variants
// the loader must flatten to RGB, the other codecs, resizing and cropping.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <vips/vips.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "core/files/png_metadata.h"
#include "core/tensor/image_codec.h"
#include "core/tensor/image_io.h"
#include "core/tensor/image_resize.h"
#include "core/tensor/testing/reference_values.h"
#include "core/tensor/testing/temp_dir.h"
#include "platform/image/tests/picture_bytes.h"
#include "platform/testing/address_space_cap.h"

namespace kf = kivo_core::files;
using kivo::tensor::DType;
using kivo_core::testing::ReferenceValues;
using kivo_core::testing::tensors_close;

namespace {

// Writes a PNG with libpng directly, in any colour type and depth.
void write_png(const std::string& path, uint32_t width, uint32_t height, int color_type, int bit_depth,
               const std::vector<uint8_t>& bytes, const std::vector<png_color>& palette = {},
               const std::vector<uint8_t>& transparency = {}) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, bit_depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (!transparency.empty()) {
    png_set_tRNS(png, info, transparency.data(), static_cast<int>(transparency.size()), nullptr);
  }
  png_write_info(png, info);
  const size_t row_bytes = bytes.size() / height;
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, bytes.data() + y * row_bytes);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

at::Tensor pattern(int64_t height, int64_t width) {
  at::Tensor t = at::empty({3, height, width}, at::kByte);
  auto a = t.accessor<uint8_t, 3>();
  for (int64_t c = 0; c < 3; ++c)
    for (int64_t y = 0; y < height; ++y)
      for (int64_t x = 0; x < width; ++x) a[c][y][x] = static_cast<uint8_t>((x * 7 + y * 13 + c * 85) % 256);
  return t;
}

kf::RgbImage to_rgb(const at::Tensor& hwc) {
  kf::RgbImage image;
  image.height = static_cast<uint32_t>(hwc.size(0));
  image.width = static_cast<uint32_t>(hwc.size(1));
  at::Tensor flat = hwc.contiguous().reshape({-1});
  image.pixels.assign(flat.data_ptr<uint8_t>(), flat.data_ptr<uint8_t>() + flat.numel());
  return image;
}

at::Tensor from_rgb(const kf::RgbImage& image) {
  return at::tensor(std::vector<uint8_t>(image.pixels), at::kByte).reshape({image.height, image.width, 3});
}

class ImageFileIO : public kivo_core::testing::TempDirTest {};

}  // namespace

TEST_F(ImageFileIO, SavedPngHoldsTheTensorsPixels) {
  at::Tensor image = pattern(64, 96);
  ASSERT_TRUE(kf::save_image(image, path("a.png")).ok());
  auto decoded = kf::decode_image_file(path("a.png"));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->width, 96u);
  EXPECT_EQ(decoded->height, 64u);
  EXPECT_TRUE(at::equal(from_rgb(*decoded).permute({2, 0, 1}), image));

  auto read = kf::image_to_tensor(path("a.png"), DType::F32);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->sizes(), (at::IntArrayRef{1, 3, 64, 96}));
  EXPECT_TRUE(tensors_close(*read, image.unsqueeze(0).to(at::kFloat) * (2.0 / 255.0) - 1.0, 0, 1e-6));
}

// A render's picture and its record reach the file in one replacement: a
// kill between two writes would leave a picture without its record.
TEST_F(ImageFileIO, PictureAndRecordArriveInOneReplacement) {
  kivo_core::entities::RenderModelV3 record;
  record.status = "RENDERING";
  record.pos = "a fox";
  ASSERT_TRUE(kf::save_image(pattern(16, 24), path("render.png"), record).ok());

  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  record.status = "RENDERED";
  const at::Tensor final_picture = 255 - pattern(16, 24);
  ASSERT_TRUE(kf::save_image(final_picture, path("render.png"), record).ok());

  int replacements = 0;
  alignas(inotify_event) char buffer[8192];
  for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && std::string(event->name) == "render.png") ++replacements;
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  EXPECT_EQ(replacements, 1);

  auto stored = kivo_core::files::png_load_metadata(path("render.png"));
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->status, "RENDERED");
  EXPECT_EQ((*stored)->pos, "a fox");
  auto decoded = kf::decode_image_file(path("render.png"));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_TRUE(at::equal(from_rgb(*decoded).permute({2, 0, 1}), final_picture));
}

TEST_F(ImageFileIO, SaveRefusesWrongTensorsAndWritesNothing) {
  struct Case {
    at::Tensor tensor;
    const char* message;
  };
  const std::vector<Case> cases = {
      {at::zeros({4, 64, 64}, at::kByte), "save_image expects an input of shape (3, height, width)"},
      {at::zeros({3, 64, 64}, at::kFloat), "unexpected dtype"},
      {at::zeros({1, 3, 64, 64}, at::kByte), "unexpected rank"},
  };
  for (const auto& c : cases) {
    auto status = kf::save_image(c.tensor, path("x.png"));
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().find(c.message), std::string::npos) << status.error();
    EXPECT_FALSE(std::filesystem::exists(path("x.png")));
  }
}

TEST_F(ImageFileIO, UnknownExtensionsFailEverywhere) {
  ASSERT_TRUE(kf::save_image(pattern(8, 8), path("ok.png")).ok());
  std::filesystem::copy_file(path("ok.png"), path("ok.xyz"));
  std::filesystem::copy_file(path("ok.png"), path("noext"));
  for (const char* name : {"ok.xyz", "noext"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(kf::save_image(pattern(8, 8), path(std::string("new-") + name)).ok());
    EXPECT_FALSE(std::filesystem::exists(path(std::string("new-") + name)));
    EXPECT_FALSE(kf::image_to_tensor(path(name), DType::F32).ok());
    EXPECT_FALSE(kf::image_preprocess(path(name), DType::F32).ok());
  }
}

TEST_F(ImageFileIO, MissingFoldersAndFilesAreErrors) {
  EXPECT_FALSE(kf::save_image(pattern(8, 8), path("no/such/folder/a.png")).ok());
  EXPECT_FALSE(kf::image_to_tensor(path("absent.png"), DType::F32).ok());
  EXPECT_FALSE(kf::image_to_tensor(path("absent.jpg"), DType::F32).ok());
}

TEST_F(ImageFileIO, BlackIsMinusOneAndWhiteIsOne) {
  at::Tensor image = at::zeros({3, 2, 2}, at::kByte);
  image.select(2, 1).fill_(255);
  ASSERT_TRUE(kf::save_image(image, path("bw.png")).ok());
  for (DType dtype : {DType::F32, DType::F64, DType::BF16}) {
    auto read = kf::image_to_tensor(path("bw.png"), dtype);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->scalar_type(), kivo::tensor::to_scalar_type(dtype));
    EXPECT_EQ(read->select(3, 0).min().item<double>(), -1.0);
    EXPECT_EQ(read->select(3, 0).max().item<double>(), -1.0);
    EXPECT_EQ(read->select(3, 1).min().item<double>(), 1.0);
  }
}

TEST_F(ImageFileIO, PngVariantsBecomeRgb) {
  // 2 x 1 images: (10, 20, 30) and (200, 150, 100) in every layout.
  struct Case {
    const char* name;
    int color_type;
    int depth;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> rgb;
  };
  const std::vector<Case> cases = {
      {"rgba", PNG_COLOR_TYPE_RGBA, 8, {10, 20, 30, 0, 200, 150, 100, 128}, {10, 20, 30, 200, 150, 100}},
      {"grey", PNG_COLOR_TYPE_GRAY, 8, {10, 200}, {10, 10, 10, 200, 200, 200}},
      {"grey-alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, {10, 0, 200, 255}, {10, 10, 10, 200, 200, 200}},
      {"rgb16", PNG_COLOR_TYPE_RGB, 16, {0x0A, 0x0A, 0x14, 0x14, 0x1E, 0x1E, 0xC8, 0xC8, 0x96, 0x96, 0x64, 0x64},
       {10, 20, 30, 200, 150, 100}},
      {"grey1", PNG_COLOR_TYPE_GRAY, 1, {0x40}, {0, 0, 0, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path(std::string(c.name) + ".png");
    write_png(file, 2, 1, c.color_type, c.depth, c.bytes);
    auto decoded = kf::decode_image_file(file);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->pixels, c.rgb);
  }
  // Palette with transparency: the palette colours, alpha dropped.
  write_png(path("palette.png"), 2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, {{10, 20, 30}, {200, 150, 100}}, {0, 255});
  auto palette = kf::decode_image_file(path("palette.png"));
  ASSERT_TRUE(palette.ok()) << palette.error();
  EXPECT_EQ(palette->pixels, (std::vector<uint8_t>{200, 150, 100, 10, 20, 30}));
}

TEST_F(ImageFileIO, SixteenBitSamplesAreScaledDown) {
  write_png(path("deep.png"), 1, 1, PNG_COLOR_TYPE_RGB, 16, {0xFF, 0xFF, 0x80, 0x80, 0x00, 0x00});
  auto decoded = kf::decode_image_file(path("deep.png"));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->pixels, (std::vector<uint8_t>{255, 128, 0}));
}

TEST_F(ImageFileIO, DamagedFilesAreErrorsNotCrashes) {
  ASSERT_TRUE(kf::save_image(pattern(40, 40), path("good.png")).ok());
  ASSERT_TRUE(kf::save_image(pattern(40, 40), path("good.jpg")).ok());
  for (const char* name : {"good.png", "good.jpg"}) {
    SCOPED_TRACE(name);
    std::string bytes;
    {
      std::ifstream in(path(name), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string cut = path(std::string("cut-") + name);
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    EXPECT_FALSE(kf::image_to_tensor(cut, DType::F32).ok());
    const std::string junk = path(std::string("junk-") + name);
    std::ofstream(junk, std::ios::binary) << "not an image at all";
    EXPECT_FALSE(kf::image_to_tensor(junk, DType::F32).ok());
  }
}

// A raw PNG chunk with its CRC.
std::string png_chunk(std::string_view type, std::string_view data) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string typed = std::string(type) + std::string(data);
  const auto crc = static_cast<uint32_t>(
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())));
  return be32(static_cast<uint32_t>(data.size())) + typed + be32(crc);
}

// A few hundred bytes may declare a 20000 x 20000 image: refused from the
// header by the PNG reader and by the image library, before the pixels'
// memory is taken.
TEST_F(ImageFileIO, HeadersDeclaringTooManyPixelsAreRefusedBeforeDecoding) {
  const std::string ihdr{0, 0, 0x4e, 0x20, 0, 0, 0x4e, 0x20, 8, 2, 0, 0, 0};
  std::string row(1 + 3 * 20000, '\0');
  uLongf packed_size = compressBound(static_cast<uLong>(row.size()));
  std::string packed(packed_size, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(row.data()),
                     static_cast<uLong>(row.size())),
            Z_OK);
  packed.resize(packed_size);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", packed) +
                          png_chunk("IEND", "");
  // The child may grow by 512 MiB only, less than the declared image would take.
  for (const char* extension : {"png", "webp"}) {
    SCOPED_TRACE(extension);
    kivo::testing::expect_within_address_space_cap(512u << 20, [&] {
      auto decoded = kf::decode_image_bytes(png, extension);
      std::cerr << (decoded ? "decoded" : decoded.error()) << "\n";
      return !decoded && (decoded.error().find("more pixels than can be decoded") != std::string::npos ||
                          decoded.error().find("larger than can be decoded") != std::string::npos);
    });
  }
}

// A render's source whose scans would keep the decoder busy for seconds is
// refused before it runs, whatever its name says.
TEST_F(ImageFileIO, JpegsOfCostlyScansAreRefusedBeforeDecoding) {
  const std::string planted = kivo::image::test::laid_out_jpeg(4480, 4480, {0x22, 0x11, 0x11}, std::vector<std::string>(500, "1"));
  for (const char* extension : {"jpg", "webp"}) {
    SCOPED_TRACE(extension);
    const auto decoded = kf::decode_image_bytes(planted, extension);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), "the JPEG file's 500 scans pass over its 4480x4480 picture 333 times, more than any picture needs");
  }
}

TEST_F(ImageFileIO, OtherCodecsRoundTrip) {
  // A smooth picture, so the lossy codecs keep it close.
  at::Tensor image = at::empty({3, 48, 40}, at::kByte);
  auto a = image.accessor<uint8_t, 3>();
  for (int64_t c = 0; c < 3; ++c)
    for (int64_t y = 0; y < 48; ++y)
      for (int64_t x = 0; x < 40; ++x) a[c][y][x] = static_cast<uint8_t>(std::min<int64_t>(255, x * 3 + y * 2 + c * 40));
  struct Case {
    const char* extension;
    double max_mean_error;  // 0: lossless
  };
  for (const Case& c : {Case{"tiff", 0}, Case{"tif", 0}, Case{"ppm", 0}, Case{"jpg", 3}, Case{"jpeg", 3},
                        Case{"webp", 3}, Case{"gif", 8}, Case{"bmp", 0}, Case{"avif", 3}}) {
    SCOPED_TRACE(c.extension);
    const std::string file = path(std::string("round.") + c.extension);
    auto saved = kf::save_image(image, file);
    ASSERT_TRUE(saved.ok()) << saved.error();
    auto read = kf::image_to_tensor(file, DType::F64);
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_EQ(read->sizes(), (at::IntArrayRef{1, 3, 48, 40}));
    at::Tensor bytes = ((*read + 1.0) * (255.0 / 2.0)).round();
    const double mean_error = (bytes - image.unsqueeze(0).to(at::kDouble)).abs().mean().item<double>();
    EXPECT_LE(mean_error, c.max_mean_error);
  }
}

TEST_F(ImageFileIO, DeepTiffsWithAlphaBecomeEightBitRgb) {
  // Two pixels: grey + alpha, and RGB + alpha, 16 bits per sample.
  ASSERT_EQ(VIPS_INIT("kivo-test"), 0);
  struct Case {
    const char* name;
    int bands;
    VipsInterpretation interpretation;
    std::vector<uint16_t> samples;
    std::vector<uint8_t> rgb;
  };
  const std::vector<Case> cases = {
      {"grey16.tif", 2, VIPS_INTERPRETATION_GREY16, {0xFFFF, 0, 0x8000, 0xFFFF}, {255, 255, 255, 128, 128, 128}},
      {"rgb16.tif", 4, VIPS_INTERPRETATION_RGB16, {0x0A00, 0x1400, 0x1E00, 0, 0xC800, 0x9600, 0x6400, 0xFFFF},
       {10, 20, 30, 200, 150, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VipsImage* image = vips_image_new_from_memory(c.samples.data(), c.samples.size() * 2, 2, 1, c.bands,
                                                  VIPS_FORMAT_USHORT);
    ASSERT_NE(image, nullptr);
    image->Type = c.interpretation;
    ASSERT_EQ(vips_tiffsave(image, path(c.name).c_str(), nullptr), 0) << vips_error_buffer();
    g_object_unref(image);
    auto decoded = kf::decode_image_file(path(c.name));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->pixels, c.rgb);
  }
}

TEST_F(ImageFileIO, RewrittenFilesAreReadAgain) {
  // The image library must not answer a rewritten file from a cache.
  ASSERT_TRUE(kf::save_image(at::zeros({3, 8, 8}, at::kByte), path("same.tiff")).ok());
  ASSERT_EQ(kf::image_to_tensor(path("same.tiff"), DType::F32)->max().item<float>(), -1.0f);
  ASSERT_TRUE(kf::save_image(at::full({3, 8, 8}, 255, at::kByte), path("same.tiff")).ok());
  EXPECT_EQ(kf::image_to_tensor(path("same.tiff"), DType::F32)->min().item<float>(), 1.0f);
}

TEST(ImageResize, CatmullRomMatchesTheWeightMatrices) {
  auto& ref = ReferenceValues::of("tools/toolkit/tensor_helpers_reference.py");
  ASSERT_TRUE(ref.ok()) << ref.error();
  for (const char* name : {"down", "up", "mixed"}) {
    SCOPED_TRACE(name);
    at::Tensor in = ref.get(std::string("resize_") + name + "_in");
    at::Tensor expected = ref.get(std::string("resize_") + name + "_out");
    kf::RgbImage out = kf::resize_catmull_rom(to_rgb(in), static_cast<uint32_t>(expected.size(1)),
                                              static_cast<uint32_t>(expected.size(0)));
    // Rounding of exact halves may differ by one.
    EXPECT_TRUE(tensors_close(from_rgb(out), expected, 0, 1.0));
  }
}

TEST(ImageResize, SameSizeAndFlatImagesAreUnchanged) {
  at::Tensor noise = at::randint(0, 256, {13, 17, 3}, kivo::tensor::make_generator(1), at::kByte);
  kf::RgbImage same = kf::resize_catmull_rom(to_rgb(noise), 17, 13);
  EXPECT_TRUE(at::equal(from_rgb(same), noise));
  at::Tensor flat = at::full({20, 30, 3}, 77, at::kByte);
  for (auto [w, h] : {std::pair{7u, 5u}, std::pair{61u, 43u}, std::pair{1u, 1u}}) {
    kf::RgbImage out = kf::resize_catmull_rom(to_rgb(flat), w, h);
    EXPECT_TRUE(at::equal(from_rgb(out), at::full({h, w, 3}, 77, at::kByte)));
  }
}

TEST_F(ImageFileIO, PreprocessCutsSidesToMultiplesOf32) {
  struct Case {
    int64_t width, height, out_width, out_height;
  };
  for (const Case& c : {Case{1000, 700, 992, 672}, Case{1024, 1024, 1024, 1024}, Case{33, 95, 32, 64}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    ASSERT_TRUE(kf::save_image(pattern(c.height, c.width), path("in.png")).ok());
    auto t = kf::image_preprocess(path("in.png"), DType::F32);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->sizes(), (at::IntArrayRef{1, 3, c.out_height, c.out_width}));
    EXPECT_GE(t->min().item<float>(), -1.0f);
    EXPECT_LE(t->max().item<float>(), 1.0f);
  }
  // A size that already fits is not resampled.
  ASSERT_TRUE(kf::save_image(pattern(64, 96), path("fits.png")).ok());
  EXPECT_TRUE(at::equal(*kf::image_preprocess(path("fits.png"), DType::F32),
                        *kf::image_to_tensor(path("fits.png"), DType::F32)));
}

TEST_F(ImageFileIO, PreprocessScalesByTheLargerRatioAndCutsTheCentre) {
  auto& ref = ReferenceValues::of("tools/toolkit/tensor_helpers_reference.py");
  ASSERT_TRUE(ref.ok()) << ref.error();
  at::Tensor in = ref.get("fill_in");  // 100 x 70
  ASSERT_TRUE(kf::save_image(in.permute({2, 0, 1}), path("fill.png")).ok());
  auto t = kf::image_preprocess(path("fill.png"), DType::F64);
  ASSERT_TRUE(t.ok()) << t.error();
  at::Tensor expected = ref.get("fill_out").permute({2, 0, 1}).unsqueeze(0).to(at::kDouble) * (2.0 / 255.0) - 1.0;
  EXPECT_TRUE(tensors_close(*t, expected, 0, 2.0 / 255.0 + 1e-9));
}

TEST_F(ImageFileIO, PreprocessRefusesSidesBelow32) {
  ASSERT_TRUE(kf::save_image(pattern(20, 100), path("thin.png")).ok());
  auto t = kf::image_preprocess(path("thin.png"), DType::F32);
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().find("at least 32"), std::string::npos) << t.error();
}

namespace {

int library_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "libvips worker") ++count;
  }
  return count;
}

}  // namespace

// The image library's threads once ended after 15 s without work, and one
// handed a task as its wait ran out lost it: a save that never returned, or
// a crash. Its threads now wait for work for as long as the program runs.
TEST(ImageLibraryThreads, OutliveTheLibrarysOwnIdleTime) {
  kf::RgbImage image;
  image.width = image.height = 64;
  image.pixels.assign(64 * 64 * 3, 90);
  ASSERT_TRUE(kf::encode_image_bytes(image, "jpg").ok());
  const int threads = library_threads();
  ASSERT_GT(threads, 0);
  std::this_thread::sleep_for(std::chrono::seconds(17));
  EXPECT_GE(library_threads(), threads) << "the library's threads ended while idle";
}
