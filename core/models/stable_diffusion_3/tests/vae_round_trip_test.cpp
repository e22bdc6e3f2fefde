// The SD3 autoencoder round trip on a random full-size checkpoint in an
// offline hub cache: the picture written beside the input at the input's
// size (and a second run replacing it), the latent format's order of scale
// and shift, the pixel conversion, and failures that write nothing.
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/models/stable_diffusion_3/tests/sd3_vae_test_checkpoint.h"
#include "core/models/stable_diffusion_3/vae_round_trip.h"
#include "core/tensor/image_io.h"
#include "platform/hub/hub_client.h"
#include "platform/tensor/testing/file_threads.h"
#include "platform/tensor/tensor.h"

namespace kivo_core::models::stable_diffusion_3 {
namespace {

namespace fs = std::filesystem;
using kivo::tensor::DType;
using kivo::tensor::Tensor;

kivo::hub::HubClient offline_hub(const fs::path& cache) {
  kivo::hub::HubOptions options;
  options.endpoint = "http://127.0.0.1:9";  // never reached: offline
  options.cache_dir = cache;
  options.offline = true;
  return *kivo::hub::HubClient::create(options);
}

// A smooth colour pattern, (3, height, width) u8.
Tensor pattern(int64_t height, int64_t width) {
  auto y = at::arange(height, at::kFloat).view({1, height, 1});
  auto x = at::arange(width, at::kFloat).view({1, 1, width});
  auto c = at::arange(3, at::kFloat).view({3, 1, 1});
  return (at::sin(x * 0.2 + c) * at::cos(y * 0.15) * 100 + 128).clamp(0, 255).to(at::kByte);
}

// Pictures of a few pixels: more threads only wait for each other.
[[maybe_unused]] const auto* const kTwoThreads =
    ::testing::AddGlobalTestEnvironment(new kivo::fixtures::FileThreads(__FILE__, 2));

class VaeRoundTripTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("kivo-sd3-vae-" + std::to_string(::getpid())));
    fs::remove_all(*root_);
    auto written = kivo_test::write_sd3_vae_checkpoint(*root_ / "hub");
    if (!written) setup_error_ = new std::string(written.error());
  }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
  }
  void SetUp() override {
    ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
    dir_ = *root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }

  VaeRoundTripOptions options() const {
    VaeRoundTripOptions o;
    o.hub = &hub_;
    return o;
  }
  std::string picture(const std::string& name, int64_t height, int64_t width) const {
    const std::string path = (dir_ / name).string();
    EXPECT_TRUE(files::save_image(pattern(height, width), path).ok());
    return path;
  }
  // Everything in the test's folder but the inputs.
  int written_files() const {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) n += entry.path().string().ends_with("-vae-enc-dec.png");
    return n;
  }

  static inline fs::path* root_ = nullptr;
  static inline std::string* setup_error_ = nullptr;
  kivo::hub::HubClient hub_ = offline_hub(*root_ / "hub");
  fs::path dir_;
};

TEST_F(VaeRoundTripTest, WritesThePictureBesideTheInputAtItsSize) {
  for (const char* name : {"a.png", "photo.jpg"}) {
    SCOPED_TRACE(name);
    const std::string input = picture(name, 32, 48);
    auto out = sd3_vae_encode_decode(input, options());
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, input + "-vae-enc-dec.png");
    auto image = files::image_to_tensor(*out, DType::F32);
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(image->sizes().vec(), (std::vector<int64_t>{1, 3, 32, 48}));
  }
  // A second run replaces the first picture.
  const std::string input = (dir_ / "a.png").string();
  fs::remove(input);
  ASSERT_TRUE(files::save_image(pattern(16, 24), input).ok());
  auto again = sd3_vae_encode_decode(input, options());
  ASSERT_TRUE(again.ok()) << again.error();
  auto image = files::image_to_tensor(*again, DType::F32);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->sizes().vec(), (std::vector<int64_t>{1, 3, 16, 24}));
}

TEST_F(VaeRoundTripTest, LatentIsTheSampleScaledThenShifted) {
  auto root = kivo::tensor::VarBuilder::from_files(
      {*hub_.get(kSd3VaeRepo, kSd3VaeFile)}, DType::F32);
  ASSERT_TRUE(root.ok()) << root.error();
  auto vae = build_sd3_vae_autoencoder(sd3_vae_weights(*root));
  ASSERT_TRUE(vae.ok()) << vae.error();
  const Tensor image = pattern(16, 16).to(at::kFloat).unsqueeze(0) / 127.5 - 1.0;
  auto latent = sd3_vae_encode(*vae, image, kivo::tensor::make_generator(5));
  ASSERT_TRUE(latent.ok()) << latent.error();
  auto distribution = vae->encode(image);
  ASSERT_TRUE(distribution.ok()) << distribution.error();
  const Tensor sample = *distribution->sample(kivo::tensor::make_generator(5));
  EXPECT_EQ(latent->sizes().vec(), (std::vector<int64_t>{1, 16, 2, 2}));
  EXPECT_TRUE(at::allclose(*latent, sample * 1.5305 - 0.0609, 1e-5, 1e-5));
  // Decoding sees the sample raised by 0.0609 · (1 − 1/1.5305).
  auto decoded = sd3_vae_decode(*vae, *latent);
  auto direct = vae->decode(sample + 0.0609 * (1.0 - 1.0 / 1.5305));
  ASSERT_TRUE(decoded.ok() && direct.ok());
  EXPECT_TRUE(at::allclose(*decoded, *direct, 1e-4, 1e-4));
}

TEST_F(VaeRoundTripTest, PixelsAreClampedAndTruncated) {
  const Tensor image = at::tensor({-1.5, -1.0, -0.999, 0.0, 0.5, 0.999, 1.0, 2.0}, at::kFloat);
  auto pixels = sd3_image_to_pixels(image);
  ASSERT_TRUE(pixels.ok()) << pixels.error();
  EXPECT_TRUE(at::equal(*pixels, at::tensor({0, 0, 0, 127, 191, 254, 255, 255}, at::kByte)));
}

TEST_F(VaeRoundTripTest, FailuresWriteNothing) {
  const fs::path broken_cache = *root_ / "broken" / "hub";
  ASSERT_TRUE(kivo_test::write_sd3_vae_checkpoint(broken_cache, "first_stage_model.decoder.conv_out.weight").ok());
  const kivo::hub::HubClient broken = offline_hub(broken_cache);
  const kivo::hub::HubClient empty = offline_hub(*root_ / "empty" / "hub");
  const std::string good = picture("good.png", 16, 16);
  const std::string not_an_image = (dir_ / "notes.png").string();
  std::ofstream(not_an_image) << "not a picture";

  struct Case {
    std::string input;
    const kivo::hub::HubClient* hub;
    std::string error_part;
  };
  const Case cases[] = {
      {(dir_ / "absent.png").string(), &hub_, "No such file"},
      {not_an_image, &hub_, ""},
      {good, &empty, "sd3.5_large.safetensors"},
      {good, &broken, "first_stage_model.decoder.conv_out.weight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    VaeRoundTripOptions o;
    o.hub = c.hub;
    auto out = sd3_vae_encode_decode(c.input, o);
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().find(c.error_part), std::string::npos) << out.error();
    EXPECT_EQ(written_files(), 0);
  }
}

}  // namespace
}  // namespace kivo_core::models::stable_diffusion_3
