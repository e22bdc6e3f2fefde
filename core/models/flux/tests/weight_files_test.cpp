// Which transformer weight files a FLUX render reads: the repository table,
// the configured own checkpoints, and agreement with the interface's presets.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "core/models/flux/text_encoders.h"
#include "core/testing/ui_presets.h"

namespace kivo_core::models::flux {
namespace {

using Files = std::vector<std::string>;

const std::string kShard1 = "transformer/diffusion_pytorch_model-00001-of-00002.safetensors";
const std::string kShard2 = "transformer/diffusion_pytorch_model-00002-of-00002.safetensors";

TEST(FluxWeightFiles, EveryTableRow) {
  const std::pair<std::string, Files> rows[] = {
      {"black-forest-labs/FLUX.1-dev", {"flux1-dev.safetensors"}},
      {"black-forest-labs/FLUX.1-schnell", {"flux1-schnell.safetensors"}},
      {"kivo-art/FLUX.1-dev", {"flux1-dev.safetensors"}},
      {"kivo-art/JibMixFlux_v8AccentueightNow_Q8_0", {"jibMixFlux_v8AccentueightNow_Q8_0.gguf"}},
      {"kivo-art/Jib_Mix_Flux_v7_Beta-GGUF", {"Jib_Mix_Flux_v7_Beta-Q5_K_M.gguf"}},
      {"kivo-art/FluxSigmaVisionAlpha1-Q8_0", {"fluxSigmaVision_q80.gguf"}},
      {"kivo-art/STOIQO_NewReality-FLUX-Q4", {"stoiqoNewrealityFLUX_f1DAlphaTwoQ4K.gguf"}},
      {"kivo-art/STOIQO_NewReality-FLUX-Q8", {"stoiqoNewrealityFLUX_f1DAlphaTwoQ80.gguf"}},
      {"lmz/candle-flux", {"flux1-schnell.gguf"}},
      {"city96/FLUX.1-schnell-gguf", {"flux1-schnell-Q8_0.gguf"}},
      {"city96/FLUX.1-dev-gguf", {"flux1-dev-Q8_0.gguf"}},
      {"TheYuriLover/flux-dev-de-distill-GGUF", {"flux-dev-de-distill-Q8_0.gguf"}},
      {"wikeeyang/Flux.1-Dedistilled-Mix-Tuned-fp8", {"Flux1-DedistilledMixTuned-V1-Q8_0.gguf"}},
      {"advokat/AnimePro-FLUX", {"animepro-Q5_K_M.gguf"}},
      {"misri/animeproFLUX", {"animeproFLUX.safetensors"}},
      {"lodestones/Chroma", {"chroma-unlocked-v29.5.safetensors"}},
      {"John6666/stoiqo-afrodite-fluxxl-f1dalpha-fp8-flux", {kShard1, kShard2}},
      // Any other id, also one that differs only in case or by a blank.
      {"someone/unknown", {"flux1-dev.safetensors"}},
      {"Black-Forest-Labs/FLUX.1-schnell", {"flux1-dev.safetensors"}},
      {"city96/flux.1-dev-gguf", {"flux1-dev.safetensors"}},
      {"advokat/AnimePro-FLUX ", {"flux1-dev.safetensors"}},
      {"", {"flux1-dev.safetensors"}},
  };
  for (const auto& [repository, files] : rows) {
    EXPECT_EQ(transformer_weight_files(repository, std::nullopt), files) << repository;
    EXPECT_EQ(transformer_weight_files(repository, Files{}), files) << repository;
    // A named file list always wins, also over a listed repository.
    EXPECT_EQ(transformer_weight_files(repository, Files{"mine.gguf"}), Files{"mine.gguf"}) << repository;
  }
}

TEST(FluxWeightFiles, OwnCheckpointsAreSettings) {
  FluxRepositories settings;
  // Unset rows match nothing, not even an empty repository id.
  EXPECT_EQ(transformer_weight_files("", std::nullopt, settings), Files{"flux1-dev.safetensors"});

  settings.own_checkpoint_copy = {"kivo-art/Own-Q8_0", "own_q8_0.gguf"};
  settings.own_checkpoint_gguf = {"maker/Own-GGUF", "own-Q8_0.gguf"};
  settings.own_checkpoint_full = {"maker/Own-Full", "own.safetensors"};
  EXPECT_EQ(transformer_weight_files("kivo-art/Own-Q8_0", std::nullopt, settings), Files{"own_q8_0.gguf"});
  EXPECT_EQ(transformer_weight_files("maker/Own-GGUF", std::nullopt, settings), Files{"own-Q8_0.gguf"});
  EXPECT_EQ(transformer_weight_files("maker/Own-Full", std::nullopt, settings), Files{"own.safetensors"});
  EXPECT_EQ(transformer_weight_files("maker/Own-Full", Files{"x.gguf"}, settings), Files{"x.gguf"});
  EXPECT_EQ(transformer_weight_files("maker/own-full", std::nullopt, settings), Files{"flux1-dev.safetensors"});
  // Without the settings the same ids are unknown.
  EXPECT_EQ(transformer_weight_files("maker/Own-Full", std::nullopt), Files{"flux1-dev.safetensors"});

  // A setting cannot take over a named row of the table.
  settings.own_checkpoint_full = {"kivo-art/FLUX.1-dev", "other.safetensors"};
  EXPECT_EQ(transformer_weight_files("kivo-art/FLUX.1-dev", std::nullopt, settings), Files{"flux1-dev.safetensors"});
  // A repository without a file name stays unset.
  settings.own_checkpoint_gguf = {"maker/Own-GGUF", ""};
  EXPECT_EQ(transformer_weight_files("maker/Own-GGUF", std::nullopt, settings), Files{"flux1-dev.safetensors"});
}

// A render made from a preset names its files, but one that arrives without
// them (a queued or remote record) must still find the same files.
TEST(FluxWeightFiles, InterfacePresetsMatchTheTable) {
  std::string output;
  const auto lists = kivo_testing::read_ui_model_presets(&output);
  ASSERT_FALSE(lists.empty()) << output;
  size_t checked = 0;
  for (const char* pipeline : {"FLUX_DEV", "FLUX_DEV_Q", "FLUX_SCHNELL", "FLUX_SCHNELL_Q"}) {
    ASSERT_TRUE(lists.count(pipeline)) << pipeline;
    // Every file the presets offer per repository, over all FLUX lists.
    for (const auto& preset : lists.at(pipeline)) {
      std::set<std::string> offered;
      for (const auto& [other_pipeline, presets] : lists) {
        if (other_pipeline.rfind("FLUX_", 0) != 0) continue;
        for (const auto& p : presets)
          if (p.reponame == preset.reponame) offered.insert(p.modelfiles.begin(), p.modelfiles.end());
      }
      const Files table = transformer_weight_files(preset.reponame, std::nullopt);
      if (preset.modelfiles.size() > 1) {
        EXPECT_EQ(table, preset.modelfiles) << pipeline << " " << preset.reponame;
      } else {
        ASSERT_EQ(table.size(), 1u) << preset.reponame;
        EXPECT_TRUE(offered.count(table.front()))
            << pipeline << " " << preset.reponame << ": the table gives " << table.front();
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace kivo_core::models::flux
