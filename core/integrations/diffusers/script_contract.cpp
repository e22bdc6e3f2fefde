#include "core/integrations/diffusers/script_contract.h"

#include <array>
#include <utility>

#include "platform/json/format.h"
#include "platform/json/record.h"
#include "service-client/models/service_record.h"

namespace kivo_core::integrations::diffusers::python {
namespace {

namespace kj = kivo::json;
using kivo_art::models::NetworkRenderStatus;

// The community rows name the repositories the interface offers; a test holds
// the interface's diffusers presets against this table.
constexpr std::pair<std::string_view, std::string_view> kScripts[] = {
    {"Qwen/Qwen-Image", "qwen-image.py"},
    {"Qwen/Qwen-Image-2512", "qwen-image-2512.py"},
    {"Qwen/Qwen-Image-Edit-2509", "qwen-image-edit-2509.py"},
    {"Qwen/Qwen-Image-Edit-2511", "qwen-image-edit-2511.py"},
    {"kivo-art/Qwen-Image-Q4", "qwen-image-q4.py"},
    {"kivo-art/Qwen-Image-Q8", "qwen-image-q4.py"},
    {"kivo-art/Qwen-Image-2512-Q4", "qwen-image-2512-q4.py"},
    {"kivo-art/Qwen-Image-Edit-2509-Q4", "qwen-image-edit-2509-q4.py"},
    {"kivo-art/Qwen-Image-Edit-2511-Q4", "qwen-image-edit-2511-q4.py"},
    {"kivo-art/Qwen-Image-Edit-2509-Q8", "qwen-image-edit-q4.py"},
    {"kivo-art/qwen-image-layered-q4", "qwen-image-layered-q4.py"},
    {"Baidu/ERNIE-Image", "ernie-image.py"},
    {"Baidu/ERNIE-Image-Turbo", "ernie-image-turbo.py"},
    {"Tongyi-MAI/Z-Image", "z-image.py"},
    {"Tongyi-MAI/Z-Image-Turbo", "z-image-turbo.py"},
    {"diengv/Z-Image-Turbo-bf16", "z-image-turbo-bf16.py"},
    {"HiDream-ai/HiDream-I1-Full", "hidream-i1-full.py"},
    {"kivo-art/HiDream-I1-Full-Q4", "hidream-i1-full-q4.py"},
    {"black-forest-labs/FLUX.2-dev", "flux2-dev.py"},
    {"diffusers/FLUX.2-dev-bnb-4bit", "flux2-dev-q4.py"},
    // No public FP8 build of FLUX.2-dev in diffusers layout is known; this id
    // only keeps the script reachable for a repository of that name.
    {"kivo-community/FLUX.2-dev-FP8", "flux2-dev-q8.py"},
    {"diffusers/FLUX.2-dev-bnb-4bit-low-vr", "flux2-dev-q8-low-vr.py"},
    {"smthem/ltx-2-19b-dev-diffusers-4bit", "ltx2-bnb-4bit.py"},
    {"Wan-AI/Wan2.2-I2V-A14B-Diffusers", "wan2.2-i2v-14b.py"},
    {"QuantStack/Wan2.2-I2V-A14B-GGUF", "wan2.2-i2v-14b-gguf-8.py"},
    {"QuantStack/Wan2.2-I2V-A14B-GGUF-Q8", "wan2.2-i2v-14b-gguf-8.py"},
    {"QuantStack/Wan2.2-I2V-A14B-GGUF-Q8-LOWVRAM", "wan2.2-i2v-14b-gguf-8-lowvram.py"},
};

struct StatusCodec {
  using Value = NetworkRenderStatus;
  using Traits = kivo_art::models::EnumTraits<NetworkRenderStatus>;
  using Inner = kj::Enum<NetworkRenderStatus, Traits::json_names>;
  static bool read_text(kj::TextReader& r, Value& v) { return Inner::read_text(r, v); }
  static bool read_node(const nlohmann::json& n, bool t, Value& v, std::string& e) { return Inner::read_node(n, t, v, e); }
  static void write_text(std::string& out, Value v) { Inner::write_text(out, v); }
  static void write_node(nlohmann::json& n, Value v) { Inner::write_node(n, v); }
  static bool absent(Value) { return false; }
};

const kj::RecordTable& response_table() {
  using kj::field;
  using kj::Opt;
  constexpr auto opt = kj::Presence::Optional;
  static const kj::FieldEntry fields[] = {
      field<&PythonResponse::step, Opt<kj::U64>>("step", opt),
      field<&PythonResponse::steps, Opt<kj::U64>>("steps", opt),
      field<&PythonResponse::timestep, Opt<kj::F64>>("timestep", opt),
      field<&PythonResponse::status, Opt<StatusCodec>>("status", opt),
      field<&PythonResponse::preview_path, Opt<kj::Text>>("preview_path", opt),
      field<&PythonResponse::final_path, Opt<kj::Text>>("final_path", opt),
      field<&PythonResponse::message, Opt<kj::Text>>("message", opt),
  };
  static const kj::RecordTable table("PythonResponse", fields, kj::AbsentFields::WriteNull);
  return table;
}

std::string b(bool v) { return v ? "true" : "false"; }
template <class T, class F>
std::string opt_debug(const std::optional<T>& v, F&& f) {
  return v ? "Some(" + f(*v) + ")" : "None";
}

}  // namespace

std::optional<std::string> listed_script(std::string_view reponame) {
  for (const auto& [repo, script] : kScripts) {
    if (repo == reponame) return std::string(script);
  }
  return std::nullopt;
}

std::string script_for(const std::optional<std::string>& reponame) {
  if (reponame) {
    if (auto script = listed_script(*reponame)) return *script;
  }
  return "qwen-image-q4.py";
}

SamplerOptions sampler_options_for(const std::optional<std::string>& scheduler) {
  SamplerOptions o;
  if (!scheduler) return o;
  const std::string& s = *scheduler;
  if (s == "EULER_A") o.stochastic_sampling = true;
  else if (s == "EULER_EXP") o.use_exponential_sigmas = true;
  else if (s == "EULER_BETA") o.use_beta_sigmas = true;
  else if (s == "EULER_A_EXP") o.stochastic_sampling = o.use_exponential_sigmas = true;
  else if (s == "EULER_BETA_A") o.stochastic_sampling = o.use_beta_sigmas = true;
  else if (s == "EULER_BETA_EXP") o.use_exponential_sigmas = o.use_beta_sigmas = true;
  else if (s == "EULER_BETA_A_EXP") o.stochastic_sampling = o.use_exponential_sigmas = o.use_beta_sigmas = true;
  return o;
}

std::string request_json(const kivo_art::models::Render& render, const SamplerOptions& o) {
  return "{\"render\":" + kivo_art::models::to_json(render) + ",\"sampler_options\":{\"stochastic_sampling\":" +
         b(o.stochastic_sampling) + ",\"use_karras_sigmas\":" + b(o.use_karras_sigmas) +
         ",\"use_exponential_sigmas\":" + b(o.use_exponential_sigmas) + ",\"use_beta_sigmas\":" +
         b(o.use_beta_sigmas) + "}}";
}

std::optional<PythonResponse> read_response_line(std::string_view line) {
  auto read = kj::read_text<kj::Rec<PythonResponse, response_table>>(line);
  if (!read.ok()) return std::nullopt;
  return std::move(read.value());
}

std::string debug_string(const SamplerOptions& o) {
  return "SamplerOptions { stochastic_sampling: " + b(o.stochastic_sampling) + ", use_karras_sigmas: " +
         b(o.use_karras_sigmas) + ", use_exponential_sigmas: " + b(o.use_exponential_sigmas) +
         ", use_beta_sigmas: " + b(o.use_beta_sigmas) + " }";
}

std::string debug_string(const PythonResponse& r) {
  const auto num = [](uint64_t v) { return std::to_string(v); };
  const auto text = [](const std::string& v) { return kj::debug_quoted(v); };
  return "PythonResponse { step: " + opt_debug(r.step, num) + ", steps: " + opt_debug(r.steps, num) +
         ", timestep: " + opt_debug(r.timestep, [](double v) { return kj::format_f64(v); }) + ", status: " +
         opt_debug(r.status, [](NetworkRenderStatus s) { return std::string(kivo_art::models::value_name(s)); }) +
         ", preview_path: " + opt_debug(r.preview_path, text) + ", final_path: " + opt_debug(r.final_path, text) +
         ", message: " + opt_debug(r.message, text) + " }";
}

}  // namespace kivo_core::integrations::diffusers::python
