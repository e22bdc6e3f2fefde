#include "core/integrations/diffusers/python_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <shared_mutex>

#include "core/db/db.h"
#include "core/files/folder_set_aside.h"
#include "core/integrations/diffusers/set_up_process.h"
#include "platform/json/format.h"
#include "platform/runtime/child_environment.h"
#include "platform/runtime/process_groups.h"

namespace kivo_core::integrations::diffusers {
namespace {

namespace fs = std::filesystem;
using kivo::json::debug_quoted;

constexpr const char* kSetupScript = "setup-linux.sh";
constexpr const char* kSetupResource = "resources/scripts/setup-linux.sh";

struct VenvState {
  std::shared_mutex use;   // runs: shared; reset: exclusive
  std::mutex init;         // the once-only set-up
  bool initialised = false;
};

VenvState& state() {
  static VenvState s;
  return s;
}

std::optional<std::string> running_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path.string();
}

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Runs "bash <script>" in `folder` (the app folder) with stdin from
// /dev/null, the program's own stdout and stderr and no other descriptor, as
// the leader of a process group of its own that the quit ends and that the
// app folder records while it runs; answers the exit status.
kivo::Result<int> run_setup_script(const std::string& script, const std::string& folder) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Nothing of ours beyond the standard streams, whatever a library left open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::string bash = "/bin/bash";
  char* argv[] = {bash.data(), const_cast<char*>(script.c_str()), nullptr};
  const kivo::runtime::ChildEnvironment environment;
  int err = 0;
  const pid_t pid = kivo::runtime::start_in_recorded_group([&] {
    pid_t started = -1;
    err = posix_spawn(&started, bash.c_str(), &actions, &attr, argv, environment.get());
    return err == 0 ? started : -1;
  });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return kivo::make_error(os_error(err));
  python::record_set_up_process(folder, pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  const int wait_error = errno;
  // Whatever the script left running in its group goes with it.
  ::kill(-pid, SIGKILL);
  kivo::runtime::forget_process_group(pid);
  python::forget_set_up_process(folder);
  if (status == -1) return kivo::make_error(os_error(wait_error));
  return status;
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = sigabbrev_np(sig);
    return "signal: " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "unknown status";
}

bool usable_venv(const std::string& venv) {
  return ::access((venv + "/bin/python3").c_str(), X_OK) == 0 && fs::is_directory(venv + "/lib") &&
         python::set_up_whole(venv);
}

// Removes a ".venv" whose set-up never finished, in one step a kill cannot
// split (what stays aside goes at the next start).
kivo::Status remove_unfinished_venv(const std::string& app, const std::string& venv) {
  const int folder = ::open(app.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return {};  // no app folder yet: no environment either
  std::cout << "The Python environment " << debug_quoted(venv) << " was not set up whole: it is set up again"
            << std::endl;
  const int err = files::remove_folder_in_one_step(folder, python::kVenvName);
  ::close(folder);
  if (err != 0 && err != ENOENT) {
    return kivo::make_error("The unfinished Python environment could not be removed: " + os_error(err));
  }
  return {};
}

kivo::Status setup_venv(const ResourceRoots& roots) {
  auto app = python::app_dir();
  if (!app) return kivo::make_error("Could not retrieve user directories.");
  const std::string venv = *app + "/" + python::kVenvName;
  std::cout << "venv " << debug_quoted(venv) << std::endl;
  std::error_code ec;
  if (python::set_up_whole(venv)) {
    std::cout << "✅ Virtual environment already exists" << std::endl;
    return {};
  }
  if (fs::exists(fs::symlink_status(venv, ec))) {
    if (auto removed = remove_unfinished_venv(*app, venv); !removed) return removed;
  }
  std::cout << "🔧 Setting up Python virtual environment from " << kSetupScript << "..." << std::endl;
  auto script = find_resource_path(kSetupResource, roots);
  if (!script) return kivo::make_error(script.error());
  std::cout << "Script path " << debug_quoted(*script) << std::endl;
  if (!fs::exists(*script, ec)) {
    std::cerr << "Script doesnt exist" << std::endl;
    std::cerr << "💡 Please run the setup script manually: bash " << *script << std::endl;
    return kivo::make_error("Script doesnt exist: " + *script);
  }
  fs::create_directories(*app, ec);
  auto ran = run_setup_script(*script, *app);
  std::cout << "res " << (ran ? status_text(*ran) : ran.error()) << std::endl;
  if (!ran) return kivo::make_error("The Python environment could not be set up: " + ran.error());
  if (!WIFEXITED(*ran) || WEXITSTATUS(*ran) != 0 || !usable_venv(venv)) {
    return kivo::make_error("The Python environment could not be set up (setup script " + status_text(*ran) + ")");
  }
  std::cout << "✅ Virtual environment setup complete!" << std::endl;
  return {};
}

std::optional<std::string> env_value(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

kivo::Result<std::string> find_resource_path(const std::string& relative, const ResourceRoots& roots) {
  std::vector<fs::path> candidates;
  const auto exe = roots.executable ? roots.executable : running_executable();
  if (exe) {
    std::cout << "Executable location: " << debug_quoted(*exe) << std::endl;
    const fs::path folder = fs::path(*exe).parent_path();
    candidates.push_back(folder / relative);
    if (folder.has_parent_path()) {
      candidates.push_back(folder.parent_path() / relative);
      candidates.push_back(folder.parent_path() / "share" / "kivo" / relative);
      if (folder.parent_path().has_parent_path()) candidates.push_back(folder.parent_path().parent_path() / relative);
    }
  }
  std::cout << "Checking candidates:" << std::endl;
  std::error_code ec;
  for (const auto& c : candidates) {
    std::cout << "  - " << debug_quoted(c.string()) << " (exists: " << (fs::exists(c, ec) ? "true" : "false") << ")"
              << std::endl;
  }
  for (const auto& c : candidates) {
    if (!fs::exists(c, ec)) continue;
    auto found = fs::canonical(c, ec);
    if (ec) {
      std::cerr << "⚠ Found resource but failed to canonicalize: " << ec.message() << std::endl;
      continue;
    }
    std::cout << "✓ Found resource at: " << debug_quoted(found.string()) << std::endl;
    return found.string();
  }
  return kivo::make_error("Could not find resource: " + relative);
}

namespace python {

std::optional<std::string> app_dir() {
  auto home = kivo_core::db::home_folder();
  if (!home) {
    std::cout << "Could not retrieve user directories." << std::endl;
    return std::nullopt;
  }
  return (fs::path(*home) / "KIVO").string();
}

bool set_up_whole(const std::string& venv) {
  struct stat st {};
  return ::stat((venv + "/" + kSetUpMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> set_aside_leftovers(int app_folder) {
  const auto set_up_work = [](std::string_view name) {
    return name.size() > kSetUpWorkPrefix.size() && name.substr(0, kSetUpWorkPrefix.size()) == kSetUpWorkPrefix;
  };
  for (const std::string& work : files::entries_named(app_folder, +set_up_work)) {
    if (const auto aside = files::set_aside_at(app_folder, work, kVenvName); aside.error != 0 && aside.error != ENOENT) {
      std::cerr << "Could not set aside the unfinished Python set-up " << debug_quoted(work) << ": "
                << os_error(aside.error) << std::endl;
    }
  }
  return files::entries_named(app_folder, [](std::string_view name) { return files::is_set_aside_name(name, kVenvName); });
}

kivo::Status ensure_venv_active(const ResourceRoots& roots) {
  VenvState& s = state();
  std::lock_guard lock(s.init);
  if (s.initialised) return {};
  if (auto ok = setup_venv(roots); !ok) return ok;
  std::cout << "Activate venv" << std::endl;
  s.initialised = true;
  return {};
}

std::vector<std::string> child_environment(const std::string& venv) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (const std::string& entry : kivo::runtime::child_environment()) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    if (!vars.count(name)) order.push_back(name);
    vars[name] = entry.substr(eq + 1);
  }
  const auto set = [&](const std::string& name, const std::string& value) {
    if (!vars.count(name)) order.push_back(name);
    vars[name] = value;
  };
  set("VIRTUAL_ENV", venv);
  set("PATH", venv + "/bin:" + env_value("PATH").value_or(""));
  std::optional<std::string> site;
  if (DIR* dir = ::opendir((venv + "/lib").c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind("python", 0) != 0) continue;
      const std::string candidate = venv + "/lib/" + name + "/site-packages";
      std::error_code ec;
      if (fs::exists(candidate, ec)) site = candidate;
    }
    ::closedir(dir);
  }
  if (site) set("PYTHONPATH", *site);
  if (auto cuda = env_value("PYTORCH_CUDA_ALLOC_CONF")) {
    set("PYTORCH_ALLOC_CONF", *cuda);
    std::cout << "Set PYTORCH_ALLOC_CONF from PYTORCH_CUDA_ALLOC_CONF: " << *cuda << std::endl;
  } else if (auto alloc = env_value("PYTORCH_ALLOC_CONF")) {
    set("PYTORCH_CUDA_ALLOC_CONF", *alloc);
    std::cout << "Set PYTORCH_CUDA_ALLOC_CONF from PYTORCH_ALLOC_CONF: " << *alloc << std::endl;
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) out.push_back(name + "=" + vars[name]);
  return out;
}

VenvUse::VenvUse() { state().use.lock_shared(); }
VenvUse::~VenvUse() { state().use.unlock_shared(); }

bool reset_environment(const std::function<void()>& remove) {
  VenvState& s = state();
  std::unique_lock use(s.use, std::try_to_lock);
  if (!use.owns_lock()) return false;
  std::lock_guard init(s.init);
  remove();
  s.initialised = false;
  return true;
}

}  // namespace python
}  // namespace kivo_core::integrations::diffusers
