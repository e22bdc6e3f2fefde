#include "app/files/desktop_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/files/folder_listing.h"
#include "platform/runtime/child_environment.h"

namespace kivo_lib::files {
namespace {

std::mutex background_mutex;
std::condition_variable background_done;
int background_running = 0;

// Starts `argv[0]` (found through PATH) with standard input and output on
// /dev/null, standard error too when `quiet`, and no other descriptor. The
// error is the system's text.
kivo::Result<pid_t> spawn(const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing of ours beyond the standard streams, whatever a library left open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const kivo::runtime::ChildEnvironment environment;
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environment.get());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return kivo::make_error(os_error_text(rc));
  return pid;
}

// Waits for the child; the error describes an unsuccessful end.
kivo::Status wait_for(pid_t pid, const std::string& program) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kivo::make_error(os_error_text(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return kivo::Status::success();
  if (WIFEXITED(status)) return kivo::make_error(program + " exited with status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return kivo::make_error(program + " was ended by signal " + std::to_string(WTERMSIG(status)));
  return kivo::make_error(program + " ended unsuccessfully");
}

std::string containing_folder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path;
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const size_t slash = folder.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : folder.substr(0, slash);
}

// Runs `work` on a thread of its own, counted until it ends.
void in_background(std::function<void()> work) {
  {
    std::lock_guard lock(background_mutex);
    ++background_running;
  }
  std::thread([work = std::move(work)] {
    work();
    std::lock_guard lock(background_mutex);
    --background_running;
    background_done.notify_all();
  }).detach();
}

}  // namespace

std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '.' || b == '_' || b == '~' || b == '/';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
  return out;
}

kivo::Status open_with_default_app(const std::string& path) {
  auto pid = spawn({"xdg-open", path}, true);
  if (!pid) return kivo::make_error(pid.error());
  return wait_for(*pid, "xdg-open");
}

kivo::Status reveal_in_file_manager(const std::string& path) {
  const std::string folder = containing_folder(path);
  // The URI holds no quote or backslash, so it sits safely in the GVariant text.
  auto gdbus = spawn({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                      "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                      "['" + file_uri(path) + "']", ""},
                     true);
  if (gdbus) {
    const pid_t pid = *gdbus;
    in_background([pid, folder] {
      if (wait_for(pid, "gdbus")) return;
      if (auto opener = spawn({"xdg-open", folder}, true)) (void)wait_for(*opener, "xdg-open");
    });
    return kivo::Status::success();
  }
  auto opener = spawn({"xdg-open", folder}, true);
  if (!opener) return kivo::make_error(opener.error());
  const pid_t pid = *opener;
  in_background([pid] { (void)wait_for(pid, "xdg-open"); });
  return kivo::Status::success();
}

void wait_for_background_openers() {
  std::unique_lock lock(background_mutex);
  background_done.wait(lock, [] { return background_running == 0; });
}

}  // namespace kivo_lib::files
