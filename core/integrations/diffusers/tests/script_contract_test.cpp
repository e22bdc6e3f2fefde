// The script and sampler tables, the progress-line reader and the resource
// look-up of the diffusers back end.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/integrations/diffusers/python_env.h"
#include "core/integrations/diffusers/script_contract.h"
#include "core/testing/ui_presets.h"

namespace kivo_core::integrations::diffusers {
namespace {

namespace fs = std::filesystem;
using kivo_art::models::NetworkRenderStatus;
using python::PythonResponse;

TEST(ScriptTable, ExactRepositoryIds) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "qwen-image-q4.py"},
      {"Qwen/Qwen-Image", "qwen-image.py"},
      {"Qwen/Qwen-Image ", "qwen-image-q4.py"},
      {"qwen/qwen-image", "qwen-image-q4.py"},
      {"kivo-art/Qwen-Image-Q8", "qwen-image-q4.py"},
      {"kivo-art/Qwen-Image-Edit-2509-Q8", "qwen-image-edit-q4.py"},
      {"diffusers/FLUX.2-dev-bnb-4bit-low-vr", "flux2-dev-q8-low-vr.py"},
      {"QuantStack/Wan2.2-I2V-A14B-GGUF-Q8-LOWVRAM", "wan2.2-i2v-14b-gguf-8-lowvram.py"},
      {"Tongyi-MAI/Z-Image-Turbo", "z-image-turbo.py"},
      {"diengv/Z-Image-Turbo-bf16", "z-image-turbo-bf16.py"},
      {"smthem/ltx-2-19b-dev-diffusers-4bit", "ltx2-bnb-4bit.py"},
      {"someone/else", "qwen-image-q4.py"},
  };
  for (const auto& [repo, script] : cases) EXPECT_EQ(python::script_for(repo), script) << repo.value_or("<none>");
}

// Every repository the interface offers for a diffusers pipeline is in the
// script table (an unlisted one would silently get the Qwen script), with a
// script of that pipeline's model family.
TEST(ScriptTable, InterfacePresetsSelectTheirPipelinesScript) {
  const std::map<std::string, std::string> family = {
      {"DIFFUSERS_QWEN_IMAGE", "qwen-image"}, {"DIFFUSERS_HIDREAM", "hidream"},
      {"DIFFUSERS_FLUX.2", "flux2-"},         {"DIFFUSERS_Z-IMAGE", "z-image"},
      {"DIFFUSERS_ERNIE_IMAGE", "ernie-image"}, {"DIFFUSERS_WAN_2.2", "wan2.2-"},
      {"DIFFUSERS_LTX2", "ltx2-"},
  };
  std::string output;
  const auto lists = kivo_testing::read_ui_model_presets(&output);
  ASSERT_FALSE(lists.empty()) << output;
  for (const auto& [pipeline, presets] : lists) {
    if (pipeline.rfind("DIFFUSERS_", 0) != 0) continue;
    ASSERT_TRUE(family.count(pipeline)) << "a diffusers pipeline without a script family: " << pipeline;
    ASSERT_FALSE(presets.empty()) << pipeline;
    for (const auto& preset : presets) {
      const auto script = python::listed_script(preset.reponame);
      ASSERT_TRUE(script) << pipeline << " offers " << preset.reponame << ", which no script is listed for";
      EXPECT_EQ(script->rfind(family.at(pipeline), 0), 0u) << pipeline << " " << preset.reponame << " -> " << *script;
    }
  }
  for (const auto& [pipeline, prefix] : family) EXPECT_TRUE(lists.count(pipeline)) << pipeline;
}

TEST(SamplerTable, ExactSchedulerNames) {
  struct Case {
    std::optional<std::string> scheduler;
    bool stochastic, exponential, beta;
  };
  const Case cases[] = {
      {"EULER_A", true, false, false},       {"EULER_EXP", false, true, false},
      {"EULER_BETA", false, false, true},    {"EULER_A_EXP", true, true, false},
      {"EULER_BETA_A", true, false, true},   {"EULER_BETA_EXP", false, true, true},
      {"EULER_BETA_A_EXP", true, true, true}, {"EULER", false, false, false},
      {"euler_a", false, false, false},      {"KIVO_V1", false, false, false},
      {std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    const auto o = python::sampler_options_for(c.scheduler);
    EXPECT_EQ(o.stochastic_sampling, c.stochastic) << c.scheduler.value_or("<none>");
    EXPECT_EQ(o.use_exponential_sigmas, c.exponential) << c.scheduler.value_or("<none>");
    EXPECT_EQ(o.use_beta_sigmas, c.beta) << c.scheduler.value_or("<none>");
    EXPECT_FALSE(o.use_karras_sigmas);
  }
}

TEST(ProgressLine, Validity) {
  const char* invalid[] = {
      R"({"step": -1})",       R"({"step": 2.0})",         R"({"step": 1e3})",
      R"({"status": "DONE"})", R"({"step": 1, "step": 2})", R"({"message": 5})",
      "plain text",            "",                          R"({"step": 1} {"step": 2})",
      R"([1])",
  };
  for (const char* line : invalid) EXPECT_FALSE(python::read_response_line(line)) << line;

  auto step = python::read_response_line(R"({"step": 3})");
  ASSERT_TRUE(step);
  EXPECT_EQ(step->step, 3u);
  EXPECT_FALSE(step->status);
  auto extra = python::read_response_line(R"(  {"status": "RENDERING", "other": [1], "timestep": 999} )");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->status, NetworkRenderStatus::Rendering);
  EXPECT_EQ(extra->timestep, 999.0);
  auto nulls = python::read_response_line(R"({"step": null, "message": null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->step);
  auto positional = python::read_response_line(R"([4, 20, 0.5, "LOADING", null, null, "hi"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->step, 4u);
  EXPECT_EQ(positional->message, "hi");
}

TEST(ResourceLookUp, BesideTheProgramAndUnderShareNeverTheWorkingFolder) {
  const fs::path root = fs::temp_directory_path() / ("kivo-resources-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "prefix" / "bin");
  fs::create_directories(root / "prefix" / "share" / "kivo" / "resources" / "diffusers");
  fs::create_directories(root / "cwd" / "resources" / "diffusers");
  const fs::path before = fs::current_path();
  fs::current_path(root / "cwd");
  const ResourceRoots roots{(root / "prefix" / "bin" / "kivo").string()};

  auto shared = find_resource_path("resources/diffusers", roots);
  ASSERT_TRUE(shared.ok()) << shared.error();
  EXPECT_EQ(*shared, fs::canonical(root / "prefix" / "share" / "kivo" / "resources" / "diffusers").string());

  fs::create_directories(root / "prefix" / "bin" / "resources" / "diffusers");
  EXPECT_EQ(*find_resource_path("resources/diffusers", roots),
            fs::canonical(root / "prefix" / "bin" / "resources" / "diffusers").string());

  EXPECT_EQ(find_resource_path("resources/none", roots).error(), "Could not find resource: resources/none");
  fs::current_path(before);
  fs::remove_all(root);
}

}  // namespace
}  // namespace kivo_core::integrations::diffusers
