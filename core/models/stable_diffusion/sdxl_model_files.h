// The model files of the SDXL pipeline: which hub repository and file serve
// each of the six files (two tokenizers, two text encoders, UNet,
// autoencoder) for a model version, a precision and the render's own
// repository and UNet file list, and their local paths through the hub
// client (downloaded into its cache when missing).
//
// Every repository id and file name, the built-in ones and those a render
// brings, is checked before it reaches the hub client or a path: a
// repository id is "owner/name" (or a bare name) of letters, digits, '-',
// '_' and '.', a file name a relative '/'-separated path without empty,
// "." or ".." components, backslashes or control characters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hub/hub_client.h"
#include "platform/result.h"

namespace kivo_core::models::stable_diffusion {

// The six files, in the pipeline's order.
enum class ModelFile : uint8_t { Tokenizer, Tokenizer2, Clip, Clip2, Unet, Vae };

const char* to_string(ModelFile file);

// The model version; its code is the one stored and printed. The SDXL
// pipeline always uses Xl; the two older versions change the tokenizer and
// autoencoder files.
enum class StableDiffusionVersion : uint8_t { V1_5 = 0, V2_1 = 1, Xl = 2 };

// The built-in hub repositories (values of ours; a test may inject others).
struct SdxlRepositories {
  // Used when a render names no repository.
  std::string default_unet;
  // Holds both text encoders and the full-precision autoencoder.
  std::string text_encoder;
  // The fp16-fix SDXL autoencoder, one file at the repository's root.
  std::string fp16_autoencoder;
  // UNet repositories whose 16-bit UNet file is used (exact match).
  std::vector<std::string> known_fp16;

  static const SdxlRepositories& builtin();
  bool is_known_fp16(std::string_view repo) const;
};

// One file of one hub repository, checked.
struct HubFile {
  std::string repo;
  std::string file;

  bool operator==(const HubFile&) const = default;
};

// Refuses a repository id that is not "owner/name" or "name" of safe
// characters: "Invalid repository id \"…\": <why>".
kivo::Status check_model_repo(std::string_view repo);

// What to resolve: the file, the model version, the render's repository
// (none: the default UNet repository), 16-bit files or not, and the
// render's UNet file list (its first entry names the UNet file).
struct ModelFileRequest {
  ModelFile file = ModelFile::Unet;
  StableDiffusionVersion version = StableDiffusionVersion::Xl;
  std::optional<std::string> repository = std::nullopt;
  bool use_f16 = true;
  std::optional<std::vector<std::string>> unet_files = std::nullopt;
};

// The repository and file that serve a request, checked. Errors name the
// offending repository id or file name.
kivo::Result<HubFile> hub_file(const ModelFileRequest& request,
                               const SdxlRepositories& repos = SdxlRepositories::builtin());

// ModelFile::get: prints "Repo {}\n" with the repository name (the given one
// or the default), answers an explicit path unchanged and unchecked, and
// otherwise the local path of hub_file() from the hub client's cache,
// downloaded first when missing (main revision). `client` none: a client
// with the default settings from the environment. Hub errors come back
// unchanged.
kivo::Result<std::filesystem::path> get_model_file(const ModelFileRequest& request,
                                                   const std::optional<std::string>& explicit_path,
                                                   const kivo::hub::HubClient* client = nullptr,
                                                   const SdxlRepositories& repos = SdxlRepositories::builtin());

// What an SDXL render resolves, in this order: both tokenizers, both text
// encoders in full precision (the prompt encoding's request), the second
// text encoder in the render's precision (the driver's probe; the same file
// as the full-precision one for a 32-bit render), the UNet and the
// autoencoder in the render's precision. The text encoder files ignore the
// render's repository.
struct RenderModelFiles {
  std::optional<std::string> repository = std::nullopt;
  bool use_f16 = true;
  std::optional<std::vector<std::string>> unet_files = std::nullopt;
};

struct NeededFile {
  ModelFileRequest request;
  HubFile hub;
};

// The checked list; the first file that cannot be chosen ends it with its
// error. Repeats (the probe of a 32-bit render) are listed once.
kivo::Result<std::vector<NeededFile>> sdxl_render_files(const RenderModelFiles& render,
                                                        const SdxlRepositories& repos = SdxlRepositories::builtin());

// Fetches every file of the list through the client: local paths in list
// order, or the first hub error.
kivo::Result<std::vector<std::filesystem::path>> fetch_files(const std::vector<NeededFile>& files,
                                                             const kivo::hub::HubClient& client);

}  // namespace kivo_core::models::stable_diffusion
