#include "app/companions/child_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "platform/runtime/child_environment.h"

namespace kivo_lib::companions {

kivo::Status run_program(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return kivo::make_error("no program");
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing of ours beyond the standard streams, whatever a library left open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const kivo::runtime::ChildEnvironment environment;
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environment.get());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return kivo::make_error(arguments[0] + " could not be started: " + std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kivo::make_error(arguments[0] + ": " + std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return kivo::make_error(arguments[0] + " ended unsuccessfully");
}

}  // namespace kivo_lib::companions
