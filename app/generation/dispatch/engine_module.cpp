#include "app/generation/dispatch/engine_module.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <system_error>

namespace kivo_lib::generation {
namespace {

struct ModuleState {
  std::mutex mu;
  std::optional<std::filesystem::path> path;
  bool loaded = false;
};

ModuleState& state() {
  static ModuleState s;
  return s;
}

std::string dl_error() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

}  // namespace

std::filesystem::path default_engine_module_path() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto folder = ec ? std::filesystem::current_path(ec) : program.parent_path();
  return folder / "libkivo_engines.so";
}

void set_engine_module_path(std::filesystem::path path) {
  std::lock_guard lock(state().mu);
  state().path = std::move(path);
}

kivo::Status load_engine_module() {
  ModuleState& s = state();
  std::lock_guard lock(s.mu);
  if (s.loaded) return {};
  const std::filesystem::path path = s.path.value_or(default_engine_module_path());
  const std::string failed = "The tensor engines could not be loaded from " + path.string() + ": ";

  // RTLD_GLOBAL: libtorch's own libraries (OpenBLAS among them) must be
  // found by name lookups the module makes at run time. The module itself
  // exports nothing but its two entry points. It is never closed.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!handle) return kivo::make_error(failed + dl_error());
  auto abi = reinterpret_cast<EngineModuleAbiFn>(dlsym(handle, "kivo_engine_module_abi"));
  auto add = reinterpret_cast<EngineModuleRegisterFn>(dlsym(handle, "kivo_engine_module_register"));
  if (!abi || !add) return kivo::make_error(failed + "not an engine module");
  if (abi() != kEngineModuleAbi) {
    return kivo::make_error(failed + "built for interface " + std::to_string(abi()) + ", this program uses " +
                            std::to_string(kEngineModuleAbi));
  }

  EngineRegistry found;
  found.picture_decoder = kivo_core::files::picture_file_decoder();
  add(&found);
  register_engines([&](EngineRegistry& engines) {
    if (!engines.sdxl) engines.sdxl = std::move(found.sdxl);
    if (!engines.flux) engines.flux = std::move(found.flux);
    if (!engines.sd3) engines.sd3 = std::move(found.sd3);
    if (!engines.z_image) engines.z_image = std::move(found.z_image);
    if (!engines.diffusers) engines.diffusers = std::move(found.diffusers);
    if (!engines.comfyui) engines.comfyui = std::move(found.comfyui);
    if (!engines.vae_round_trip) engines.vae_round_trip = std::move(found.vae_round_trip);
  });
  s.loaded = true;
  return {};
}

bool engine_module_loaded() {
  std::lock_guard lock(state().mu);
  return state().loaded;
}

}  // namespace kivo_lib::generation
