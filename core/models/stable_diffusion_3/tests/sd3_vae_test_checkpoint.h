// A random SD3 autoencoder in single-file form for tests: every weight the
// round trip reads, at the real sizes (the configuration is fixed), stored
// as 16-bit floats under "first_stage_model." with the checkpoint's names,
// and placed in a hub cache as the round trip's repository file.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace kivo_test {

// Writes "<hub cache>/models--stabilityai--stable-diffusion-3.5-large/..."
// with ref "main", the file "sd3.5_large.safetensors" holding the weights.
// `drop` names one checkpoint tensor to leave out (a broken checkpoint).
kivo::Status write_sd3_vae_checkpoint(const std::filesystem::path& hub_cache, const std::string& drop = {});

}  // namespace kivo_test
