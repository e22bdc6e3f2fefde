// What the bridge and a generation script agree on: which script a render
// gets (by its model's repository id), the sampler options derived from its
// scheduler name, the one request written to the script's standard input,
// and the progress lines the script writes to its standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/entities/queue.h"
#include "platform/result.h"
#include "service-client/models/network_render.h"
#include "service-client/models/render.h"

namespace kivo_core::integrations::diffusers::python {

struct SamplerOptions {
  bool stochastic_sampling = false;
  bool use_karras_sigmas = false;
  bool use_exponential_sigmas = false;
  bool use_beta_sigmas = false;
};

// One progress line; every field optional.
struct PythonResponse {
  std::optional<uint64_t> step;
  std::optional<uint64_t> steps;
  std::optional<double> timestep;
  std::optional<kivo_art::models::NetworkRenderStatus> status;
  std::optional<std::string> preview_path;
  std::optional<std::string> final_path;
  std::optional<std::string> message;
};

// The script's file name for a repository id (exact comparison); unknown or
// absent ids get "qwen-image-q4.py".
std::string script_for(const std::optional<std::string>& reponame);
// The script the table lists for exactly this id; none for an unlisted one.
std::optional<std::string> listed_script(std::string_view reponame);
// By exact scheduler name ("EULER_A", "EULER_BETA_A_EXP", ...); any other
// or none: all false.
SamplerOptions sampler_options_for(const std::optional<std::string>& scheduler);

// {"render":<Render>,"sampler_options":{...}} in compact form, no line feed.
std::string request_json(const kivo_art::models::Render& render, const SamplerOptions& options);

// A line holding exactly one PythonResponse (object or array form, white
// space around allowed); none for any other line.
std::optional<PythonResponse> read_response_line(std::string_view line);

std::string debug_string(const SamplerOptions& options);
std::string debug_string(const PythonResponse& response);

}  // namespace kivo_core::integrations::diffusers::python
