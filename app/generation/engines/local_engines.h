// The render engines of this build that run on this machine, connected to
// the render dispatch's registry at start-up: the SDXL driver.
#pragma once

namespace kivo_lib::generation {

// Registers the engines (once per process; later calls change nothing) and
// gives the tensor library every core this process may use.
void register_local_engines();

}  // namespace kivo_lib::generation
