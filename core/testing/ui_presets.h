// The interface's model presets as the front end sees them: ui/src/state/
// presets.js evaluated by node, each offered pipeline's list by its id. For
// tests that hold the back end's repository tables against the presets.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/build_paths.h"

namespace kivo_testing {

struct UiModelPreset {
  std::string reponame;
  std::vector<std::string> modelfiles;
};

// Pipeline id -> its presets; empty when node or the module fails (the
// caller's assertion then names the command's output).
inline std::map<std::string, std::vector<UiModelPreset>> read_ui_model_presets(std::string* output = nullptr) {
  const std::string module = kivo_build::source_dir() + "/ui/src/state/presets.js";
  std::map<std::string, std::vector<UiModelPreset>> lists;
  if (module.find('\'') != std::string::npos) return lists;
  const std::string script =
      "const p = await import(process.argv[1]);"
      "const out = {};"
      "for (const id of p.pipelineOptions) out[id] = p.modelPresets({pipeline: id});"
      "process.stdout.write(JSON.stringify(out));";
  const std::string command = "node --input-type=module -e '" + script + "' '" + module + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return lists;
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  const int status = pclose(pipe);
  if (output) *output = text;
  if (status != 0) return lists;
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return lists;
  for (const auto& [pipeline, presets] : json.items()) {
    auto& list = lists[pipeline];
    for (const auto& preset : presets) {
      UiModelPreset p;
      p.reponame = preset.value("reponame", "");
      p.modelfiles = preset.value("modelfiles", std::vector<std::string>{});
      list.push_back(std::move(p));
    }
  }
  return lists;
}

}  // namespace kivo_testing
