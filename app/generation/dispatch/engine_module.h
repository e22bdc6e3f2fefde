// The tensor engines (SDXL today; later FLUX, SD3, Z-Image) live in one
// shared module, libkivo_engines.so, that the dispatch opens on the first
// render that needs a local engine. Start-up, the bridge, the queue and the
// commands never load libtorch: only this module links it.
//
// A module exports two C functions: kivo_engine_module_abi() returns
// kEngineModuleAbi (a module built from other headers is refused), and
// kivo_engine_module_register(EngineRegistry*) fills the engines it has.
#pragma once

#include <filesystem>

#include "app/generation/dispatch/engine_registry.h"
#include "platform/result.h"

namespace kivo_lib::generation {

// Raised whenever EngineRegistry or the types it passes change.
inline constexpr int kEngineModuleAbi = 3;

using EngineModuleAbiFn = int (*)();
using EngineModuleRegisterFn = void (*)(EngineRegistry*);

// libkivo_engines.so beside the running program.
std::filesystem::path default_engine_module_path();

// The module the next load opens (tests point it at a module on a tiny
// checkpoint); without a call, default_engine_module_path().
void set_engine_module_path(std::filesystem::path path);

// Opens the module (once per process) and adds its engines to the
// process-wide registry, leaving entries already registered as they are.
// A failed load loads nothing and is tried again by the next call; the
// error says which file and why.
kivo::Status load_engine_module();

// Whether a module has been loaded into this process.
bool engine_module_loaded();

}  // namespace kivo_lib::generation
