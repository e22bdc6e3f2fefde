// Process entry of the kivo program.
#include <sys/prctl.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/startup.h"
#include "app/pictures/worker_confinement.h"
#include "platform/runtime/not_dumpable.h"

namespace {

// Not dumpable before any library's initialisers run (an entry of the
// program's own .preinit_array runs first): from here on no other process
// of the user opens this one's memory. The starter is this program too.
void not_dumpable_first(int, char**, char**) { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const kNotDumpableFirst)(int, char**, char**) = not_dumpable_first;

}  // namespace

int main(int argc, char** argv) {
  // Before any thread or secret: no other process of the user (a picture
  // worker among them) reads or writes this one's memory.
  kivo::runtime::make_not_dumpable();
  if (argc > 1 && std::string_view(argv[1]) == kivo_lib::pictures::kWorkerStarterArgument) {
    return kivo_lib::pictures::run_worker_starter(argc, argv);
  }
  // Diagnostics are lines; a reader on a pipe must see each as it is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> arguments(argv, argv + argc);
  return kivo_lib::start(arguments);
}
