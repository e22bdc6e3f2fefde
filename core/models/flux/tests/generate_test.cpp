// The FLUX render driver on a tiny random checkpoint in a local hub cache:
// the stored statuses, the PNG and its record, reproducibility, the loader
// chosen by the file's first bytes, and the limits checked before any file
// is fetched.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/db/db_queue.h"
#include "core/files/png_metadata.h"
#include "core/models/flux/generate.h"
#include "core/models/flux/tests/flux_fixture.h"
#include "core/models/testing/render_driver_fixture.h"
#include "core/tensor/image_io.h"
#include "platform/hub/tests/fake_hub.h"

namespace kivo_core::models::flux::generate {
namespace {

namespace fs = std::filesystem;
using entities::RenderModelV3;

class FluxDriverTest : public kivo_test::RenderDriverTest {
 protected:
  void SetUp() override {
    std::string error;
    checkpoint_ = kivo_test::shared_flux_checkpoint(&error);
    ASSERT_NE(checkpoint_, nullptr) << error;
    open_queue("kivo-flux-driver");
  }

  ArgsFluxCli args(const std::string& name) const {
    ArgsFluxCli a;
    a.prompt = "red cat, blue sky, ";
    a.uncond_prompt = "dog";
    a.height = 32;
    a.width = 40;  // rounds up to 48
    a.steps = 3;
    a.seed = 42;
    a.model = FluxModel::Dev;
    a.filename = (dir_ / name).string();
    return a;
  }

  const kivo_test::TinyFluxCheckpoint* checkpoint_ = nullptr;
};

TEST_F(FluxDriverTest, RendersWithProgressAndEmbedsTheRecord) {
  RunOptions options = checkpoint_->run_options();
  std::vector<std::string> seen;
  options.probe = status_probe(seen);
  ArgsFluxCli a = args("a.png");
  a.guidance = 3.5;
  const auto status = run(a, queue_, nullptr, std::string("1"), std::nullopt, options);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(seen, (std::vector<std::string>{"loading LOADING", "step RENDERING 0", "step RENDERING 1",
                                             "step RENDERING 2"}));
  expect_picture(a.filename, 32, 48);
  const auto record = embedded_record(a.filename);
  ASSERT_TRUE(record.has_value());
  const RenderModelV3& e = *record;
  EXPECT_EQ(e.status, "RENDERED");
  EXPECT_EQ(e.pipeline, "FLUX_DEV");
  EXPECT_EQ(e.pos, "red cat, blue sky");
  EXPECT_EQ(e.neg, "dog");
  EXPECT_EQ(e.reponame, "kivo-art/FLUX.1-dev");
  EXPECT_EQ(e.repofiles, (std::vector<std::string>{"flux1-dev.safetensors"}));
  EXPECT_EQ(e.scheduler, "EXPONENTIAL");
  EXPECT_EQ(e.steps, 3u);
  EXPECT_EQ(e.guidance, 3.5);
  EXPECT_EQ(e.time_shift, 1.15);
  EXPECT_FALSE(e.id.has_value());
  EXPECT_FALSE(e.filename.has_value());
}

TEST_F(FluxDriverTest, SameSeedSameBytesOtherSeedOtherPicture) {
  const RunOptions options = checkpoint_->run_options();
  ArgsFluxCli other = args("other.png");
  other.seed = 43;
  expect_reproducible(args("first.png"), args("second.png"), other, [&](const ArgsFluxCli& a) {
    return run(a, nullptr, nullptr, std::nullopt, std::nullopt, options);
  });
}

TEST_F(FluxDriverTest, VariantsStudentNoiseLinearScheduleAndImageToImage) {
  const RunOptions options = checkpoint_->run_options();
  ArgsFluxCli schnell = args("schnell.png");
  schnell.model = FluxModel::Schnell;
  schnell.reponame = "black-forest-labs/FLUX.1-schnell";
  schnell.start_noise = entities::NoiseTypeV1::StudentT;
  schnell.scheduler = "LINEAR";
  auto status = run(schnell, nullptr, nullptr, std::nullopt, std::nullopt, options);
  ASSERT_TRUE(status.ok()) << status.error();
  auto record = kivo_core::files::png_load_metadata(schnell.filename);
  ASSERT_TRUE(record.ok() && record->has_value());
  EXPECT_EQ((*record)->pipeline, "FLUX_SCHNELL");
  EXPECT_EQ((*record)->repofiles, (std::vector<std::string>{"flux1-schnell.safetensors"}));

  // A quantized variant whose repository holds safetensors weights renders
  // from them; the picture of the render above seeds an image-to-image one.
  ArgsFluxCli quantized = args("quantized.png");
  quantized.model = FluxModel::QuantizedDev;
  quantized.img2img = schnell.filename;
  quantized.img2imgstrength = 0.5;
  status = run(quantized, nullptr, nullptr, std::nullopt, std::nullopt, options);
  ASSERT_TRUE(status.ok()) << status.error();
  record = kivo_core::files::png_load_metadata(quantized.filename);
  ASSERT_TRUE(record.ok() && record->has_value());
  EXPECT_EQ((*record)->pipeline, "FLUX_DEV_Q");
  EXPECT_EQ((*record)->img2img, schnell.filename);
}

TEST_F(FluxDriverTest, GgufWeightsRenderWhateverTheVariant) {
  const RunOptions options = checkpoint_->run_options();
  RunOptions probing = options;
  std::vector<std::string> seen;
  probing.probe = [&](const std::string& event) { seen.push_back(event + " " + stored().status); };
  ArgsFluxCli quantized = args("gguf.png");
  quantized.model = FluxModel::QuantizedDev;
  quantized.reponame = "tiny/flux-gguf";
  quantized.repofiles = std::vector<std::string>{"flux1-dev-Q8_0.gguf", "flux1-dev-Q8_0.gguf"};
  auto status = run(quantized, queue_, nullptr, std::string("1"), std::nullopt, probing);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(seen, (std::vector<std::string>{"loading LOADING", "step RENDERING", "step RENDERING", "step RENDERING"}));
  auto record = kivo_core::files::png_load_metadata(quantized.filename);
  ASSERT_TRUE(record.ok() && record->has_value());
  EXPECT_EQ((*record)->pipeline, "FLUX_DEV_Q");
  EXPECT_EQ((*record)->reponame, "tiny/flux-gguf");

  // A full variant pointed at a GGUF file renders from it too, to the same picture.
  ArgsFluxCli full = quantized;
  full.model = FluxModel::Dev;
  full.repofiles = std::vector<std::string>{"flux1-dev-Q8_0.gguf"};
  full.filename = (dir_ / "gguf-dev.png").string();
  status = run(full, nullptr, nullptr, std::nullopt, std::nullopt, options);
  ASSERT_TRUE(status.ok()) << status.error();
  auto a = kivo_core::files::image_to_tensor(quantized.filename, kivo::tensor::DType::F32);
  auto b = kivo_core::files::image_to_tensor(full.filename, kivo::tensor::DType::F32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(at::equal(*a, *b));
}

TEST_F(FluxDriverTest, WeightsThatAreNeitherFormatAreNamed) {
  ArgsFluxCli a = args("junk.png");
  a.reponame = "tiny/not-weights";
  const auto status = run(a, nullptr, nullptr, std::nullopt, std::nullopt, checkpoint_->run_options());
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().find("flux1-dev.safetensors is neither a GGUF nor a safetensors file"), std::string::npos)
      << status.error();
}

TEST_F(FluxDriverTest, DecodeOnlyNeedsAnImgTensor) {
  const fs::path latents = dir_ / "latents.safetensors";
  ASSERT_TRUE(kivo::tensor::save_safetensors(latents, {{"other", at::zeros({1, 16, 4, 6})}}).ok());
  ArgsFluxCli a = args("decoded.png");
  a.latents_file = latents.string();
  auto status = run(a, nullptr, nullptr, std::nullopt, std::nullopt, checkpoint_->run_options());
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().find("img"), std::string::npos) << status.error();
  ASSERT_TRUE(kivo::tensor::save_safetensors(latents, {{"img", at::zeros({1, 16, 4, 6})}}).ok());
  status = run(a, nullptr, nullptr, std::nullopt, std::nullopt, checkpoint_->run_options());
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(fs::exists(a.filename));
}

TEST_F(FluxDriverTest, DeletedRecordEndsTheRender) {
  ArgsFluxCli a = args("gone.png");
  const auto status = run(a, queue_, nullptr, std::string("gone"), std::nullopt, checkpoint_->run_options());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Get Render Not Found gone");
}

TEST_F(FluxDriverTest, BadSettingsFailBeforeTheHubIsAsked) {
  kivo::hub::testing::FakeHub hub;
  auto client = hub_client_at(hub.endpoint());
  ASSERT_TRUE(client.ok()) << client.error();
  RunOptions options = checkpoint_->run_options();
  options.hub = &*client;
  const std::vector<kivo_test::BadSetting<ArgsFluxCli>> cases{
      {[](ArgsFluxCli& a) { a.steps = 0; }, "steps should be between 1 and 1000, got 0"},
      {[](ArgsFluxCli& a) { a.img2imgstrength = 1.5; }, "img2img-strength should be between 0 and 1, got 1.5"},
      {[](ArgsFluxCli& a) { a.img2imgstrength = -0.1; }, "img2img-strength should be between 0 and 1, got -0.1"},
      {[](ArgsFluxCli& a) { a.width = 5000; }, "image size should be between 16 and 4096 pixels per side, got 5000x32"},
  };
  expect_refused(cases, args("bad.png"), [&](const ArgsFluxCli& a) {
    return run(a, queue_, nullptr, std::string("1"), std::nullopt, options);
  });
  EXPECT_TRUE(hub.journal().empty());
  EXPECT_EQ(stored().status, "RENDERING");
}

TEST(FluxDriverSettings, PromptCleanup) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a cat, ", "a cat"}, {"a cat ,", "a cat "}, {"a cat,,", "a cat,"}, {"", ""}, {"plain", "plain"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_prompt(in), out) << in;
  EXPECT_EQ(clean_prompt(std::string(3000, 'a')).size(), 2048u);
  // A two-byte character across byte 2048 is left out whole.
  const std::string across = std::string(2047, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(clean_prompt(across), std::string(2047, 'a'));
}

TEST(FluxDriverSettings, LinearScheduleAndWeightFiles) {
  const auto linear = shifted_linear_sigmas(50, 1.15);
  ASSERT_EQ(linear.size(), 51u);
  EXPECT_EQ(linear.front(), 1.0);
  EXPECT_NEAR(linear[1], 0.98256, 1e-5);
  EXPECT_NEAR(linear[2], 0.96503, 1e-5);
  EXPECT_EQ(linear.back(), 0.0);

  using Files = std::vector<std::string>;
  EXPECT_EQ(transformer_weight_files("kivo-art/FLUX.1-dev", std::nullopt), Files{"flux1-dev.safetensors"});
  EXPECT_EQ(transformer_weight_files("black-forest-labs/FLUX.1-schnell", Files{}), Files{"flux1-schnell.safetensors"});
  EXPECT_EQ(transformer_weight_files("kivo-art/STOIQO_NewReality-FLUX-Q4", std::nullopt),
            Files{"stoiqoNewrealityFLUX_f1DAlphaTwoQ4K.gguf"});
  EXPECT_EQ(transformer_weight_files("Black-Forest-Labs/FLUX.1-schnell", std::nullopt), Files{"flux1-dev.safetensors"});
  EXPECT_EQ(transformer_weight_files("kivo-art/FLUX.1-dev", Files{"x.gguf"}), Files{"x.gguf"});
  EXPECT_EQ(to_string(FluxModel::QuantizedDev), "FLUX_DEV_Q");
  EXPECT_TRUE(is_quantized(FluxModel::QuantizedSchnell));
  EXPECT_FALSE(is_quantized(FluxModel::Dev));
  EXPECT_EQ(static_cast<int>(FluxModel::QuantizedSchnell), 3);
}

}  // namespace
}  // namespace kivo_core::models::flux::generate

namespace kivo_core::models::flux {
namespace {

TEST(FluxLongClip, WindowsOf77EndWithAnEndToken) {
  const auto& f = kivo_test::flux_fixture();
  auto clip = stable_diffusion::clip::ClipTextTransformer::load(f.weights("clip", kivo::tensor::DType::F32), f.clip);
  ASSERT_TRUE(clip.ok()) << clip.error();
  const uint32_t eot = static_cast<uint32_t>(f.clip.vocab_size - 1);
  std::vector<uint32_t> tokens;
  for (uint32_t i = 0; i < 100; ++i) tokens.push_back(i % 20);
  const std::vector<uint32_t> original = tokens;

  auto pooled_of = [&](const std::vector<uint32_t>& window) {
    std::vector<int64_t> wide(window.begin(), window.end());
    const Tensor ids = at::tensor(wide, at::TensorOptions().dtype(at::kLong)).reshape({1, -1});
    auto out = clip->forward_outputs(ids, eot);
    EXPECT_TRUE(out.ok());
    return out->pooled;
  };

  // First window: 76 ids and the end token, pooled at that end token.
  auto first = long_clip(tokens, eot, *clip);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(tokens.size(), 24u);
  std::vector<uint32_t> window(original.begin(), original.begin() + 76);
  window.push_back(eot);
  EXPECT_TRUE(at::allclose(*first, pooled_of(window)));
  // The rest: 24 ids padded with end tokens.
  auto second = long_clip(tokens, eot, *clip);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(tokens.empty());
  std::vector<uint32_t> rest(original.begin() + 76, original.end());
  rest.resize(77, eot);
  EXPECT_TRUE(at::allclose(*second, pooled_of(rest)));
  // An exhausted list gives a window of end tokens only.
  auto empty = long_clip(tokens, eot, *clip);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(at::allclose(*empty, pooled_of(std::vector<uint32_t>(77, eot))));
}

}  // namespace
}  // namespace kivo_core::models::flux
