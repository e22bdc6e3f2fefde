#include "core/models/stable_diffusion/sdxl_model_files.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/hub/hub_names.h"

namespace kivo_core::models::stable_diffusion {

namespace {

constexpr const char* kTokenizerFile = "tokenizer.json";
constexpr const char* kClipTokenizerRepo = "openai/clip-vit-large-patch14";
constexpr const char* kOlderClipTokenizerRepo = "openai/clip-vit-base-patch32";
constexpr const char* kSecondTokenizerRepo = "laion/CLIP-ViT-bigG-14-laion2B-39B-b160k";
constexpr const char* kUnetFile = "unet/diffusion_pytorch_model.safetensors";
constexpr const char* kUnetF16File = "unet/diffusion_pytorch_model.fp16.safetensors";
constexpr const char* kVaeFile = "vae/diffusion_pytorch_model.safetensors";
constexpr const char* kVaeF16File = "vae/diffusion_pytorch_model.fp16.safetensors";
constexpr const char* kRootVaeFile = "diffusion_pytorch_model.safetensors";

std::string repository_name(const std::optional<std::string>& repository, const SdxlRepositories& repos) {
  return repository.value_or(repos.default_unet);
}

}  // namespace

const char* to_string(ModelFile file) {
  switch (file) {
    case ModelFile::Tokenizer: return "Tokenizer";
    case ModelFile::Tokenizer2: return "Tokenizer2";
    case ModelFile::Clip: return "Clip";
    case ModelFile::Clip2: return "Clip2";
    case ModelFile::Unet: return "Unet";
    case ModelFile::Vae: return "Vae";
  }
  return "?";
}

const SdxlRepositories& SdxlRepositories::builtin() {
  // Community SDXL checkpoints in the diffusers layout. The default one keeps
  // 16-bit data under the full-precision UNet name (no fp16 variant), so it
  // is not among the fp16 repositories; the text-encoder one carries
  // text_encoder{,_2}/model{,.fp16}.safetensors and vae/.
  static const SdxlRepositories repos{
      .default_unet = "cagliostrolab/animagine-xl-3.1",
      .text_encoder = "SG161222/RealVisXL_V2.0",
      .fp16_autoencoder = "madebyollin/sdxl-vae-fp16-fix",
      .known_fp16 =
          {
              "stabilityai/stable-diffusion-xl-base-1.0",
              "stabilityai/sdxl-turbo",
              "playgroundai/playground-v2-1024px-aesthetic",
              "SG161222/RealVisXL_V1.0",
              "SG161222/RealVisXL_V2.0",
              "SG161222/RealVisXL_V2.01",
              "SG161222/RealVisXL_V3.0",
              "SG161222/RealVisXL_V4.0",
              "RunDiffusion/Juggernaut-XL-v9",
              "Lykon/dreamshaper-xl-turbo",
              "Lykon/dreamshaper-xl-v2-turbo",
              "Lykon/dreamshaper-xl-lightning",
          },
  };
  return repos;
}

bool SdxlRepositories::is_known_fp16(std::string_view repo) const {
  return std::find(known_fp16.begin(), known_fp16.end(), repo) != known_fp16.end();
}

kivo::Status check_model_repo(std::string_view repo) {
  if (auto checked = kivo::hub::check_repo_id(repo); !checked) return checked;
  if (std::count(repo.begin(), repo.end(), '/') > 1) {
    return kivo::Error{"Invalid repository id " + kivo::hub::quote_text(repo) + ": expected \"owner/name\""};
  }
  return kivo::Status::success();
}

kivo::Result<HubFile> hub_file(const ModelFileRequest& request, const SdxlRepositories& repos) {
  const bool older = request.version != StableDiffusionVersion::Xl;
  const std::string repo_name = repository_name(request.repository, repos);
  HubFile chosen;
  switch (request.file) {
    case ModelFile::Tokenizer:
      chosen = {older ? kOlderClipTokenizerRepo : kClipTokenizerRepo, kTokenizerFile};
      break;
    case ModelFile::Tokenizer2:
      chosen = {kSecondTokenizerRepo, kTokenizerFile};
      break;
    case ModelFile::Clip:
      chosen = {repos.text_encoder,
                request.use_f16 ? "text_encoder/model.fp16.safetensors" : "text_encoder/model.safetensors"};
      break;
    case ModelFile::Clip2:
      chosen = {repos.text_encoder,
                request.use_f16 ? "text_encoder_2/model.fp16.safetensors" : "text_encoder_2/model.safetensors"};
      break;
    case ModelFile::Unet:
      if (request.unet_files && !request.unet_files->empty()) {
        chosen = {repo_name, request.unet_files->front()};
      } else {
        chosen = {repo_name, request.use_f16 && repos.is_known_fp16(repo_name) ? kUnetF16File : kUnetFile};
      }
      break;
    case ModelFile::Vae:
      if (older) {
        chosen = {repos.text_encoder, request.use_f16 ? kVaeF16File : kVaeFile};
      } else if (request.use_f16) {
        chosen = {repos.fp16_autoencoder, kRootVaeFile};
      } else {
        chosen = {repos.text_encoder, kVaeFile};
      }
      break;
  }
  if (auto checked = check_model_repo(chosen.repo); !checked) return kivo::Error{checked.error()};
  if (auto checked = kivo::hub::check_repo_file(chosen.file); !checked) return kivo::Error{checked.error()};
  return chosen;
}

kivo::Result<std::filesystem::path> get_model_file(const ModelFileRequest& request,
                                                   const std::optional<std::string>& explicit_path,
                                                   const kivo::hub::HubClient* client,
                                                   const SdxlRepositories& repos) {
  std::printf("Repo %s\n", repository_name(request.repository, repos).c_str());
  if (explicit_path) return std::filesystem::path(*explicit_path);
  auto chosen = hub_file(request, repos);
  if (!chosen) return kivo::Error{chosen.error()};
  if (client) return client->get(chosen->repo, chosen->file);
  auto from_env = kivo::hub::HubClient::from_env();
  if (!from_env) return kivo::Error{from_env.error()};
  return from_env->get(chosen->repo, chosen->file);
}

kivo::Result<std::vector<NeededFile>> sdxl_render_files(const RenderModelFiles& render,
                                                        const SdxlRepositories& repos) {
  auto request = [&](ModelFile file, bool use_f16) {
    return ModelFileRequest{.file = file,
                            .version = StableDiffusionVersion::Xl,
                            .repository = render.repository,
                            .use_f16 = use_f16,
                            .unet_files = render.unet_files};
  };
  const ModelFileRequest requests[] = {
      request(ModelFile::Tokenizer, false),    request(ModelFile::Tokenizer2, false),
      request(ModelFile::Clip, false),         request(ModelFile::Clip2, false),
      request(ModelFile::Clip2, render.use_f16), request(ModelFile::Unet, render.use_f16),
      request(ModelFile::Vae, render.use_f16),
  };
  std::vector<NeededFile> files;
  for (const auto& r : requests) {
    auto chosen = hub_file(r, repos);
    if (!chosen) return kivo::Error{chosen.error()};
    const bool listed = std::any_of(files.begin(), files.end(), [&](const NeededFile& f) { return f.hub == *chosen; });
    if (!listed) files.push_back({r, std::move(*chosen)});
  }
  return files;
}

kivo::Result<std::vector<std::filesystem::path>> fetch_files(const std::vector<NeededFile>& files,
                                                             const kivo::hub::HubClient& client) {
  std::vector<std::filesystem::path> paths;
  paths.reserve(files.size());
  for (const auto& needed : files) {
    auto path = client.get(needed.hub.repo, needed.hub.file);
    if (!path) return kivo::Error{path.error()};
    paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace kivo_core::models::stable_diffusion
