// Process entry of the kivo program.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/startup.h"
#include "app/pictures/worker_confinement.h"
#include "platform/runtime/not_dumpable.h"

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
