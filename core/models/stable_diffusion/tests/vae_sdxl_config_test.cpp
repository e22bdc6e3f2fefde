// The SDXL configuration (built-in values, image sizes, the scheduler by
// name), the choice of model files (repository and file name for each file,
// precision and version), the refusal of unsafe repository ids and file
// names, the resolution through the hub client's cache, and the network
// builders on real weight files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include "core/models/stable_diffusion/ddim.h"
#include "core/models/stable_diffusion/ddpm.h"
#include "core/models/stable_diffusion/euler_ancestral_discrete.h"
#include "core/models/stable_diffusion/kivo_sampler.h"
#include "core/models/stable_diffusion/sdxl_config.h"
#include "core/models/stable_diffusion/sdxl_model_files.h"
#include "platform/hub/hub_cache.h"
#include "platform/tensor/safetensors.h"
#include "platform/tensor/testing/file_threads.h"
#include "platform/tensor/testing/reference_fixture.h"

namespace kivo_core::models::stable_diffusion {
namespace {

using kivo::tensor::DType;
using kivo::tensor::Device;

// Tiny networks, one intra-op thread as for the autoencoder's cases.
[[maybe_unused]] const auto* const kOneThread =
    ::testing::AddGlobalTestEnvironment(new kivo::fixtures::FileThreads(__FILE__, 1));

// --- configuration ------------------------------------------------------------------

TEST(SdxlConfigTest, BuiltInNetworkConfigurationsAreSdxls) {
  const auto config = StableDiffusionConfig::sdxl(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);

  const auto& unet = config.unet;
  ASSERT_EQ(unet.blocks.size(), 3u);
  const struct {
    int64_t out_channels;
    std::optional<int64_t> depth;
    int64_t heads;
  } levels[] = {{320, std::nullopt, 5}, {640, 2, 10}, {1280, 10, 20}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("level " + std::to_string(i));
    EXPECT_EQ(unet.blocks[i].out_channels, levels[i].out_channels);
    EXPECT_EQ(unet.blocks[i].transformer_depth, levels[i].depth);
    EXPECT_EQ(unet.blocks[i].num_heads, levels[i].heads);
  }
  EXPECT_EQ(unet.layers_per_block, 2);
  EXPECT_EQ(unet.downsample_padding, 1);
  EXPECT_EQ(unet.mid_block_scale_factor, 1.0);
  EXPECT_EQ(unet.norm_num_groups, 32);
  EXPECT_EQ(unet.norm_eps, 1e-5);
  EXPECT_EQ(unet.cross_attention_dim, 2048);
  EXPECT_FALSE(unet.center_input_sample);
  EXPECT_TRUE(unet.flip_sin_to_cos);
  EXPECT_EQ(unet.freq_shift, 0.0);
  EXPECT_TRUE(unet.use_linear_projection);
  EXPECT_EQ(unet.sliced_attention_size, std::nullopt);
  // Conditioned through the timestep and cross-attention only.
  EXPECT_FALSE(unet.addition_embedding.has_value());

  const auto& vae = config.autoencoder;
  EXPECT_EQ(vae.block_out_channels, (std::vector<int64_t>{128, 256, 512, 512}));
  EXPECT_EQ(vae.layers_per_block, 2);
  EXPECT_EQ(vae.latent_channels, 4);
  EXPECT_EQ(vae.norm_num_groups, 32);
  EXPECT_TRUE(vae.use_quant_conv);
  EXPECT_TRUE(vae.use_post_quant_conv);
  EXPECT_EQ(vae.downscale_factor(), 8);

  struct ClipValues {
    int64_t embed, intermediate, layers, heads, projection;
    clip::Activation activation;
  };
  ASSERT_TRUE(config.clip2.has_value());
  const std::pair<const clip::ClipTextConfig*, ClipValues> encoders[] = {
      {&config.clip, {768, 3072, 12, 12, 768, clip::Activation::QuickGelu}},
      {&*config.clip2, {1280, 5120, 32, 20, 1280, clip::Activation::GeluTanh}},
  };
  for (const auto& [encoder, expected] : encoders) {
    SCOPED_TRACE("text encoder " + std::to_string(expected.embed));
    EXPECT_EQ(encoder->pad_with, std::optional<std::string>("!"));
    EXPECT_EQ(encoder->vocab_size, 49408);
    EXPECT_EQ(encoder->max_position_embeddings, 77);
    EXPECT_EQ(encoder->embed_dim, expected.embed);
    EXPECT_EQ(encoder->intermediate_size, expected.intermediate);
    EXPECT_EQ(encoder->num_hidden_layers, expected.layers);
    EXPECT_EQ(encoder->num_attention_heads, expected.heads);
    EXPECT_EQ(encoder->projection_dim, expected.projection);
    EXPECT_EQ(encoder->activation, expected.activation);
  }
  // The two encoders' widths make the UNet's cross-attention width.
  EXPECT_EQ(config.clip.embed_dim + config.clip2->embed_dim, unet.cross_attention_dim);
}

TEST(SdxlConfigTest, SlicedAttentionSizeReachesTheUnet) {
  const auto config = StableDiffusionConfig::sdxl(4, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(config.unet.sliced_attention_size, std::optional<int64_t>(4));
}

TEST(SdxlConfigTest, ImageSidesRoundUpToMultiplesOfEight) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const struct {
    std::optional<uint64_t> side;
    uint64_t expected;
  } cases[] = {
      {std::nullopt, 1024}, {1000, 1000}, {1001, 1008}, {7, 8},
      {8, 8},               {0, 0},       {kMax, kMax - 7}, {kMax - 7, kMax - 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sdxl_image_side(c.side), c.expected) << (c.side ? std::to_string(*c.side) : "absent");
  }
  const auto config = StableDiffusionConfig::sdxl(std::nullopt, 1000, 1001, std::nullopt, std::nullopt);
  EXPECT_EQ(config.height, 1000u);
  EXPECT_EQ(config.width, 1008u);
}

TEST(SdxlConfigTest, SchedulerIsChosenByItsExactName) {
  const struct {
    std::optional<std::string> name;
    const char* kind;
    std::optional<TimestepSpacing> spacing;
  } cases[] = {
      {std::nullopt, "ddim", TimestepSpacing::Leading},
      {"DDIM", "ddim", TimestepSpacing::Trailing},
      {"ddpm", "ddim", TimestepSpacing::Trailing},
      {"", "ddim", TimestepSpacing::Trailing},
      {"DDPM", "ddpm", std::nullopt},
      {"KIVO_V1", "kivo", TimestepSpacing::Trailing},
      {"EULER_ANCESTRAL", "euler", TimestepSpacing::Trailing},
      {"EULER_ANCESTRAL ", "ddim", TimestepSpacing::Trailing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? "\"" + *c.name + "\"" : "absent");
    const auto config = sdxl_scheduler_config(c.name, 0.3);
    const std::string kind = c.kind;
    if (kind == "ddim") {
      const auto* ddim = dynamic_cast<const DDIMSchedulerConfig*>(config.get());
      ASSERT_NE(ddim, nullptr);
      EXPECT_EQ(ddim->beta_start, 0.00085);
      EXPECT_EQ(ddim->beta_end, 0.012);
      EXPECT_EQ(ddim->beta_schedule, BetaSchedule::ScaledLinear);
      EXPECT_EQ(ddim->eta, 0.3);
      EXPECT_EQ(ddim->steps_offset, 1u);
      EXPECT_EQ(ddim->prediction_type, PredictionType::Epsilon);
      EXPECT_EQ(ddim->train_timesteps, 1000u);
      EXPECT_EQ(ddim->timestep_spacing, *c.spacing);
    } else if (kind == "ddpm") {
      const auto* ddpm = dynamic_cast<const DDPMSchedulerConfig*>(config.get());
      ASSERT_NE(ddpm, nullptr);
      EXPECT_EQ(ddpm->beta_start, 0.00085);
      EXPECT_EQ(ddpm->beta_end, 0.012);
      EXPECT_EQ(ddpm->beta_schedule, BetaSchedule::ScaledLinear);
      EXPECT_EQ(ddpm->eta, 0.3);
      EXPECT_FALSE(ddpm->clip_sample);
      EXPECT_EQ(ddpm->variance_type, DDPMVarianceType::FixedSmall);
      EXPECT_EQ(ddpm->prediction_type, PredictionType::Epsilon);
      EXPECT_EQ(ddpm->train_timesteps, 1000u);
    } else if (kind == "kivo") {
      const auto* kivo = dynamic_cast<const KivoSamplerSchedulerConfig*>(config.get());
      ASSERT_NE(kivo, nullptr);
      EXPECT_EQ(kivo->beta_start, 0.0006185);
      EXPECT_EQ(kivo->beta_end, 0.0172);
      EXPECT_EQ(kivo->beta_schedule, BetaSchedule::ScaledLinear);
      EXPECT_EQ(kivo->steps_offset, 1u);
      EXPECT_EQ(kivo->prediction_type, PredictionType::Epsilon);
      EXPECT_EQ(kivo->train_timesteps, 1000u);
      EXPECT_EQ(kivo->timestep_spacing, *c.spacing);
      EXPECT_EQ(kivo->eta, 0.3);
    } else {
      const auto* euler = dynamic_cast<const EulerAncestralDiscreteSchedulerConfig*>(config.get());
      ASSERT_NE(euler, nullptr);
      EXPECT_EQ(euler->beta_start, 0.0006185);
      EXPECT_EQ(euler->beta_end, 0.0172);
      EXPECT_EQ(euler->beta_schedule, BetaSchedule::ScaledLinear);
      EXPECT_EQ(euler->steps_offset, 1u);
      EXPECT_EQ(euler->prediction_type, PredictionType::Epsilon);
      EXPECT_EQ(euler->train_timesteps, 1000u);
      EXPECT_EQ(euler->timestep_spacing, *c.spacing);
      EXPECT_EQ(euler->eta, 0.3);
    }
  }
}

TEST(SdxlConfigTest, AbsentEtaIsZeroAndTheSchedulerBuilds) {
  const auto config = StableDiffusionConfig::sdxl(std::nullopt, std::nullopt, std::nullopt, std::nullopt, "DDIM");
  const auto* ddim = dynamic_cast<const DDIMSchedulerConfig*>(config.scheduler.get());
  ASSERT_NE(ddim, nullptr);
  EXPECT_EQ(ddim->eta, 0.0);
  auto scheduler = config.build_scheduler(10);
  ASSERT_TRUE(scheduler.ok()) << scheduler.error();
  EXPECT_FALSE((*scheduler)->timesteps().empty());
  EXPECT_FALSE(config.build_scheduler(0).ok());
}

TEST(SdxlConfigTest, ConfigurationPrintsSizeAndSchedulerName) {
  ::testing::internal::CaptureStdout();
  (void)StableDiffusionConfig::sdxl(std::nullopt, 1001, std::nullopt, std::nullopt, "DDIM");
  (void)StableDiffusionConfig::sdxl(std::nullopt, std::nullopt, 512, std::nullopt, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "height, width: 1008 1024 sampler Some(\"DDIM\")\n"
            "height, width: 1024 512 sampler None\n");
}

TEST(SdxlConfigTest, HalfPrecisionComputesInBfloat16) {
  EXPECT_EQ(compute_dtype(DType::F16), DType::BF16);
  EXPECT_EQ(compute_dtype(DType::F16, Device::Gpu), DType::BF16);
  EXPECT_EQ(compute_dtype(DType::F32), DType::F32);
  EXPECT_EQ(compute_dtype(DType::BF16), DType::BF16);
}

// --- model files --------------------------------------------------------------------

const SdxlRepositories& repos() { return SdxlRepositories::builtin(); }

TEST(SdxlModelFilesTest, BuiltInRepositoriesAreValidAndDistinct) {
  for (const auto& repo : {repos().default_unet, repos().text_encoder, repos().fp16_autoencoder}) {
    EXPECT_TRUE(check_model_repo(repo).ok()) << repo;
  }
  ASSERT_EQ(repos().known_fp16.size(), 12u);
  for (const char* named :
       {"stabilityai/stable-diffusion-xl-base-1.0", "stabilityai/sdxl-turbo", "playgroundai/playground-v2-1024px-aesthetic"}) {
    EXPECT_TRUE(repos().is_known_fp16(named)) << named;
  }
  std::set<std::string> distinct;
  for (const auto& repo : repos().known_fp16) {
    EXPECT_TRUE(check_model_repo(repo).ok()) << repo;
    distinct.insert(repo);
  }
  EXPECT_EQ(distinct.size(), 12u);
  EXPECT_TRUE(repos().is_known_fp16(repos().text_encoder));
  EXPECT_FALSE(repos().is_known_fp16(repos().default_unet));
}

TEST(SdxlModelFilesTest, EachFileComesFromItsRepository) {
  const std::string base = "stabilityai/stable-diffusion-xl-base-1.0";
  const std::string unknown = "someone/some-sdxl";
  const auto& te = repos().text_encoder;
  using V = StableDiffusionVersion;
  struct Case {
    const char* what;
    ModelFileRequest request;
    HubFile expected;
  };
  const Case cases[] = {
      {"tokenizer", {ModelFile::Tokenizer, V::Xl, base, true}, {"openai/clip-vit-large-patch14", "tokenizer.json"}},
      {"tokenizer of an older version",
       {ModelFile::Tokenizer, V::V1_5, base, true},
       {"openai/clip-vit-base-patch32", "tokenizer.json"}},
      {"second tokenizer",
       {ModelFile::Tokenizer2, V::Xl, base, false},
       {"laion/CLIP-ViT-bigG-14-laion2B-39B-b160k", "tokenizer.json"}},
      {"text encoder, full", {ModelFile::Clip, V::Xl, unknown, false}, {te, "text_encoder/model.safetensors"}},
      {"text encoder, 16-bit", {ModelFile::Clip, V::Xl, unknown, true}, {te, "text_encoder/model.fp16.safetensors"}},
      {"second text encoder, full", {ModelFile::Clip2, V::Xl, base, false}, {te, "text_encoder_2/model.safetensors"}},
      {"second text encoder, 16-bit",
       {ModelFile::Clip2, V::Xl, std::nullopt, true},
       {te, "text_encoder_2/model.fp16.safetensors"}},
      {"UNet of a known fp16 repository, 16-bit",
       {ModelFile::Unet, V::Xl, base, true},
       {base, "unet/diffusion_pytorch_model.fp16.safetensors"}},
      {"UNet of a known fp16 repository, full",
       {ModelFile::Unet, V::Xl, base, false},
       {base, "unet/diffusion_pytorch_model.safetensors"}},
      {"UNet of an unknown repository, 16-bit",
       {ModelFile::Unet, V::Xl, unknown, true},
       {unknown, "unet/diffusion_pytorch_model.safetensors"}},
      {"UNet of a differently cased repository",
       {ModelFile::Unet, V::Xl, "StabilityAI/stable-diffusion-xl-base-1.0", true},
       {"StabilityAI/stable-diffusion-xl-base-1.0", "unet/diffusion_pytorch_model.safetensors"}},
      {"UNet of the default repository",
       {ModelFile::Unet, V::Xl, std::nullopt, true},
       {repos().default_unet, "unet/diffusion_pytorch_model.safetensors"}},
      {"UNet file list",
       {ModelFile::Unet, V::Xl, unknown, true, std::vector<std::string>{"model.safetensors", "other.safetensors"}},
       {unknown, "model.safetensors"}},
      {"UNet file list, full precision",
       {ModelFile::Unet, V::Xl, base, false, std::vector<std::string>{"sub/x.fp16.safetensors"}},
       {base, "sub/x.fp16.safetensors"}},
      {"empty UNet file list",
       {ModelFile::Unet, V::Xl, base, true, std::vector<std::string>{}},
       {base, "unet/diffusion_pytorch_model.fp16.safetensors"}},
      {"autoencoder, 16-bit",
       {ModelFile::Vae, V::Xl, base, true},
       {repos().fp16_autoencoder, "diffusion_pytorch_model.safetensors"}},
      {"autoencoder, full", {ModelFile::Vae, V::Xl, base, false}, {te, "vae/diffusion_pytorch_model.safetensors"}},
      {"autoencoder of an older version, 16-bit",
       {ModelFile::Vae, V::V2_1, base, true},
       {te, "vae/diffusion_pytorch_model.fp16.safetensors"}},
      {"autoencoder of an older version, full",
       {ModelFile::Vae, V::V1_5, base, false},
       {te, "vae/diffusion_pytorch_model.safetensors"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto chosen = hub_file(c.request);
    ASSERT_TRUE(chosen.ok()) << chosen.error();
    EXPECT_EQ(chosen->repo, c.expected.repo);
    EXPECT_EQ(chosen->file, c.expected.file);
  }
}

TEST(SdxlModelFilesTest, UnsafeRepositoryIdsAndFileNamesAreRefused) {
  struct Case {
    const char* what;
    ModelFileRequest request;
    const char* expected;
  };
  using V = StableDiffusionVersion;
  auto unet = [](std::optional<std::string> repo, std::optional<std::vector<std::string>> files = std::nullopt) {
    return ModelFileRequest{ModelFile::Unet, V::Xl, std::move(repo), true, std::move(files)};
  };
  const Case cases[] = {
      {"parent folder as repository", unet("../secrets"), "Invalid repository id \"../secrets\""},
      {"three components", unet("a/b/c"), "Invalid repository id \"a/b/c\": expected \"owner/name\""},
      {"space in the name", unet("owner/na me"), "Invalid repository id \"owner/na me\""},
      {"absolute path as repository", unet("/etc/passwd"), "Invalid repository id \"/etc/passwd\""},
      {"empty repository", unet(""), "Invalid repository id \"\""},
      {"query in the repository", unet("owner/name?x=1"), "Invalid repository id"},
      {"file leaving the repository", unet("owner/name", std::vector<std::string>{"../../x"}),
       "Invalid file path \"../../x\""},
      {"absolute file", unet("owner/name", std::vector<std::string>{"/etc/passwd"}), "Invalid file path"},
      {"backslash in the file", unet("owner/name", std::vector<std::string>{"a\\b.safetensors"}),
       "Invalid file path"},
      {"empty file name", unet("owner/name", std::vector<std::string>{""}), "Invalid file path \"\""},
      {"control character", unet("owner/name", std::vector<std::string>{"a\nb"}), "Invalid file path"},
      // The repository is checked for files that come from elsewhere too.
      {"bad repository with a text encoder", {ModelFile::Clip, V::Xl, "../x", true}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto chosen = hub_file(c.request);
    if (!c.expected) {
      // Text-encoder files ignore the render's repository: nothing of it is used.
      EXPECT_TRUE(chosen.ok());
      continue;
    }
    ASSERT_FALSE(chosen.ok());
    EXPECT_NE(chosen.error().find(c.expected), std::string::npos) << chosen.error();
  }
}

TEST(SdxlModelFilesTest, BuiltInRepositoriesAreCheckedToo) {
  SdxlRepositories broken = repos();
  broken.fp16_autoencoder = "evil/../../x";
  auto chosen = hub_file({ModelFile::Vae, StableDiffusionVersion::Xl, std::nullopt, true}, broken);
  ASSERT_FALSE(chosen.ok());
  EXPECT_NE(chosen.error().find("Invalid repository id"), std::string::npos) << chosen.error();
}

TEST(SdxlModelFilesTest, RenderFilesListEveryFileOnce) {
  const std::string base = "stabilityai/stable-diffusion-xl-base-1.0";
  const auto& te = repos().text_encoder;
  auto half = sdxl_render_files({base, true, std::nullopt});
  ASSERT_TRUE(half.ok()) << half.error();
  std::vector<HubFile> listed;
  for (const auto& f : *half) listed.push_back(f.hub);
  EXPECT_EQ(listed, (std::vector<HubFile>{
                        {"openai/clip-vit-large-patch14", "tokenizer.json"},
                        {"laion/CLIP-ViT-bigG-14-laion2B-39B-b160k", "tokenizer.json"},
                        {te, "text_encoder/model.safetensors"},
                        {te, "text_encoder_2/model.safetensors"},
                        {te, "text_encoder_2/model.fp16.safetensors"},
                        {base, "unet/diffusion_pytorch_model.fp16.safetensors"},
                        {repos().fp16_autoencoder, "diffusion_pytorch_model.safetensors"},
                    }));
  EXPECT_EQ(half->at(5).request.file, ModelFile::Unet);

  // In full precision the driver's probe asks for the file the prompt
  // encoding uses, so it is listed once.
  auto full = sdxl_render_files({base, false, std::vector<std::string>{"my/unet.safetensors"}});
  ASSERT_TRUE(full.ok()) << full.error();
  listed.clear();
  for (const auto& f : *full) listed.push_back(f.hub);
  EXPECT_EQ(listed, (std::vector<HubFile>{
                        {"openai/clip-vit-large-patch14", "tokenizer.json"},
                        {"laion/CLIP-ViT-bigG-14-laion2B-39B-b160k", "tokenizer.json"},
                        {te, "text_encoder/model.safetensors"},
                        {te, "text_encoder_2/model.safetensors"},
                        {base, "my/unet.safetensors"},
                        {te, "vae/diffusion_pytorch_model.safetensors"},
                    }));

  auto refused = sdxl_render_files({"bad//repo", true, std::nullopt});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("Invalid repository id"), std::string::npos) << refused.error();
}

// A hub cache in a temporary folder holding some files at one commit, and an
// offline client over it: resolution must find exactly those files.
class SdxlHubCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kivo-sdxl-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    kivo::hub::HubOptions options;
    options.endpoint = "http://127.0.0.1:9";  // never contacted: offline
    options.cache_dir = dir_ / "hub";
    options.offline = true;
    auto client = kivo::hub::HubClient::create(options);
    ASSERT_TRUE(client.ok()) << client.error();
    client_.emplace(std::move(*client));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Puts `file` of `repo` into the cache (a plain snapshot file) and answers its path.
  std::filesystem::path cache(const std::string& repo, const std::string& file, const std::string& content) {
    const kivo::hub::RepoCache repo_cache(dir_ / "hub", repo);
    const std::string commit(40, 'a');
    EXPECT_TRUE(repo_cache.write_ref("main", commit).ok());
    const auto path = repo_cache.snapshot_path(commit, file);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
  std::optional<kivo::hub::HubClient> client_;
};

TEST_F(SdxlHubCacheTest, ModelFileResolvesThroughTheCache) {
  const std::string base = "stabilityai/stable-diffusion-xl-base-1.0";
  const auto expected = cache(base, "unet/diffusion_pytorch_model.fp16.safetensors", "unet");
  ::testing::internal::CaptureStdout();
  auto path = get_model_file({ModelFile::Unet, StableDiffusionVersion::Xl, base, true}, std::nullopt, &*client_);
  auto missing = get_model_file({ModelFile::Unet, StableDiffusionVersion::Xl, base, false}, std::nullopt, &*client_);
  auto refused = get_model_file({ModelFile::Unet, StableDiffusionVersion::Xl, "../..", false}, std::nullopt, &*client_);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_TRUE(std::filesystem::equivalent(*path, expected));
  // The hub client's own error, unchanged.
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("\"unet/diffusion_pytorch_model.safetensors\""), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find("HF_HUB_OFFLINE"), std::string::npos) << missing.error();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("Invalid repository id"), std::string::npos) << refused.error();
  EXPECT_EQ(printed, "Repo " + base + "\nRepo " + base + "\nRepo ../..\n");
}

TEST_F(SdxlHubCacheTest, ExplicitPathIsAnsweredUncheckedAndUnfetched) {
  ::testing::internal::CaptureStdout();
  auto path = get_model_file({ModelFile::Vae, StableDiffusionVersion::Xl, std::nullopt, true},
                             std::string("/no/such/dir/vae.safetensors"), &*client_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Repo " + repos().default_unet + "\n");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, std::filesystem::path("/no/such/dir/vae.safetensors"));
}

TEST_F(SdxlHubCacheTest, RenderFilesAreFetchedInListOrder) {
  const std::string repo = "owner/my-sdxl";
  auto files = sdxl_render_files({repo, true, std::nullopt});
  ASSERT_TRUE(files.ok()) << files.error();
  std::vector<std::filesystem::path> expected;
  for (const auto& f : *files) expected.push_back(cache(f.hub.repo, f.hub.file, f.hub.file));
  auto paths = fetch_files(*files, *client_);
  ASSERT_TRUE(paths.ok()) << paths.error();
  ASSERT_EQ(paths->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(std::filesystem::equivalent(paths->at(i), expected[i]));

  // One file missing: its error, nothing after it.
  std::filesystem::remove(expected.back());
  auto incomplete = fetch_files(*files, *client_);
  ASSERT_FALSE(incomplete.ok());
  EXPECT_NE(incomplete.error().find(files->back().hub.file), std::string::npos) << incomplete.error();
}

// --- builders -----------------------------------------------------------------------

TEST_F(SdxlHubCacheTest, BuildVaeMapsTheFileInTheComputeType) {
  auto fixture = kivo::fixtures::reference_file("tools/sdxl/vae_reference.py");
  ASSERT_TRUE(fixture.ok()) << fixture.error();
  auto file = kivo::tensor::SafetensorsFile::open(*fixture);
  ASSERT_TRUE(file.ok()) << file.error();
  // The f16-stored tiny model, at the root of a file of its own.
  std::vector<std::pair<std::string, Tensor>> tensors;
  for (const auto& info : (*file)->tensors()) {
    if (info.name.rfind("half.", 0) == 0) tensors.emplace_back(info.name.substr(5), *(*file)->load(info.name));
  }
  const auto weights = dir_ / "vae.safetensors";
  ASSERT_TRUE(kivo::tensor::save_safetensors(weights, tensors).ok());

  auto config = StableDiffusionConfig::sdxl(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // The real configuration expects SDXL's shapes: the error names the tensor.
  auto refused = config.build_vae(weights, Device::Cpu, DType::F16);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("encoder.conv_in.weight"), std::string::npos) << refused.error();

  config.autoencoder = {.block_out_channels = {32, 64, 64},
                        .layers_per_block = 2,
                        .latent_channels = 4,
                        .norm_num_groups = 8,
                        .use_quant_conv = true,
                        .use_post_quant_conv = true};
  for (DType requested : {DType::F16, DType::F32}) {
    auto vae = config.build_vae(weights, Device::Cpu, requested);
    ASSERT_TRUE(vae.ok()) << vae.error();
    EXPECT_EQ(vae->dtype(), compute_dtype(requested));
    auto image = vae->decode(at::zeros({1, 4, 3, 3}));
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(image->sizes(), (at::IntArrayRef{1, 3, 12, 12}));
  }

  auto unreadable = config.build_vae(dir_ / "missing.safetensors", Device::Cpu, DType::F32);
  EXPECT_FALSE(unreadable.ok());
  auto unet = config.build_unet(weights, Device::Cpu, DType::F16);
  ASSERT_FALSE(unet.ok());
  EXPECT_NE(unet.error().find("conv_in.weight"), std::string::npos) << unet.error();
}

}  // namespace
}  // namespace kivo_core::models::stable_diffusion
