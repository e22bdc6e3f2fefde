// The FLUX reference fixture (tools/flux/flux_reference.py, made with
// python3-torch on first use): tiny random networks, their reference
// outputs and configurations; and a tiny FLUX checkpoint written from it as
// a hub cache under the real repositories' names, for driver tests.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/models/flux/autoencoder.h"
#include "core/models/flux/generate.h"
#include "core/models/flux/model.h"
#include "core/models/stable_diffusion/clip.h"
#include "platform/hub/hub_client.h"
#include "platform/result.h"
#include "platform/tensor/testing/reference_weights.h"

namespace kivo_test {

// weights() and tensor() read the fixture's tensors ("<prefix>." in a dtype).
struct FluxFixture : kivo::fixtures::ReferenceWeights {
  kivo_core::models::flux::Config flux;
  kivo_core::models::flux::AutoEncoderConfig ae;
  std::string t5_config_json;
  kivo_core::models::stable_diffusion::clip::ClipTextConfig clip;
  std::string tokenizer_json;
};

// Made once per process; throws when python3-torch cannot make it.
const FluxFixture& flux_fixture();

// The GGUF fixture (tools/flux/flux_gguf.py): whole GGUF files by name
// ("driver_q8_0", "q8_0", "q4_k", "mixed"), the float32 weights of the
// wider transformer under "fluxq." and its configuration.
struct FluxGgufFixture : kivo::fixtures::ReferenceWeights {
  kivo_core::models::flux::Config fluxq;

  std::string gguf_bytes(const std::string& name) const;
  // Writes gguf_bytes(name) to `path`.
  void write(const std::string& name, const std::filesystem::path& path) const;
};
const FluxGgufFixture& flux_gguf_fixture();

class TinyFluxCheckpoint {
 public:
  // Writes the hub cache under `root`/hub. With `endpoint` the client may
  // download from there; otherwise it stays offline.
  static kivo::Result<TinyFluxCheckpoint> create(const std::filesystem::path& root,
                                                 const std::optional<std::string>& endpoint = std::nullopt);

  kivo_core::models::flux::generate::RunOptions run_options() const;
  const kivo::hub::HubClient& hub() const { return *hub_; }
  const std::filesystem::path& cache() const { return cache_; }

 private:
  std::filesystem::path cache_;
  std::optional<kivo::hub::HubClient> hub_;
};

// One checkpoint per process in a temporary folder removed at exit; null
// with the reason in `error` when it cannot be made.
const TinyFluxCheckpoint* shared_flux_checkpoint(std::string* error = nullptr);

}  // namespace kivo_test
