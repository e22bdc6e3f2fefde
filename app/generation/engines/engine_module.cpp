// libkivo_engines.so: the local engines with the driver's defaults.
#include "app/generation/engines/engine_module.h"

#include "app/generation/dispatch/engine_module.h"
#include "app/generation/engines/local_engines.h"

int kivo_engine_module_abi() { return kivo_lib::generation::kEngineModuleAbi; }

void kivo_engine_module_register(kivo_lib::generation::EngineRegistry* engines) {
  kivo_lib::generation::add_local_engines(*engines);
}
