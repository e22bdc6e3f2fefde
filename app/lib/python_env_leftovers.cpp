#include "app/lib/python_env_leftovers.h"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <thread>
#include <vector>

#include "core/files/atomic_file.h"
#include "core/files/folder_set_aside.h"
#include "core/integrations/diffusers/python_env.h"
#include "core/integrations/diffusers/set_up_process.h"

namespace kivo_lib {

void remove_python_env_leftovers(const std::string& app_folder) {
  const int folder = ::open(app_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  // A set-up an earlier copy left running (it was killed) would go on
  // writing its work folder and race the next set-up for ".venv".
  kivo_core::integrations::diffusers::python::end_left_over_set_up(app_folder);
  std::vector<std::string> aside = kivo_core::integrations::diffusers::python::set_aside_leftovers(folder);
  if (aside.empty()) {
    ::close(folder);
    return;
  }
  std::thread([folder, aside = std::move(aside)] {
    for (const std::string& name : aside) {
      if (const int err = kivo_core::files::remove_tree_at(folder, name); err != 0 && err != ENOENT) {
        std::cerr << ("Could not remove the left-over Python environment " + name + ": " +
                      kivo_core::files::os_error_text(err) + "\n")
                  << std::flush;
      }
    }
    ::close(folder);
  }).detach();
}

}  // namespace kivo_lib
