#include "app/lib/run.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/bridge/interface_bridge.h"
#include "app/bridge/page_policy.h"
#include "app/companions/companion_commands.h"
#include "app/companions/deep_links.h"
#include "app/companions/desktop_entry.h"
#include "app/companions/process_control.h"
#include "app/companions/shell_open.h"
#include "app/companions/updater.h"
#include "app/companions/window_loader.h"
#include "app/generation/comfy_backends/backend_engines.h"
#include "app/lib/app_folder_temp_files.h"
#include "app/lib/background_tasks.h"
#include "app/lib/command_line_actions.h"
#include "app/lib/python_env_leftovers.h"
#include "app/lib/single_instance.h"
#include "app/lib/termination_wait.h"
#include "app/pictures/picture_workers.h"
#include "core/db/db.h"
#include "core/db/db_queue.h"
#include "core/db/db_system.h"

namespace kivo_lib {
namespace {

namespace companions = kivo_lib::companions;

// How long answers under way may still be written once the window closed:
// the close command's own, and others just finished.
constexpr std::chrono::seconds kQuitGrace{2};

// Serves until SIGINT or SIGTERM; `announce` runs once the signals are caught.
[[noreturn]] void serve_until_terminated(InstanceGuard* guard, const std::function<void()>& announce) {
  TerminationWait termination;
  announce();
  termination.wait();
  // A relaunch under way ends here: no exec follows the quit.
  companions::forbid_restarts();
  // A launch from now on waits for this copy to end and starts its own.
  if (guard) guard->stop_taking_launches();
  // The background tasks may still be inside a render or opening the engine
  // module; running the static destructors under them aborts the process
  // (libtorch's registries vanish beneath its own initialisation). Every store
  // write is a committed transaction, so ending here loses nothing.
  companions::exit_process(0);
}

std::string working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Step 10: the guard. A second window launch ends here, before the databases.
std::unique_ptr<InstanceGuard> take_guard(const Args& args) {
  const bool window_path = starts_with_window(args);
  if (!window_path && !args.headless) return nullptr;  // one-shot actions run beside a serving copy
  const std::filesystem::path config =
      std::filesystem::path(kivo_core::db::app_dir()) / "config";
  GuardOutcome outcome =
      take_instance_guard(config, window_path, SecondLaunch{companions::launch_arguments(), working_directory()});
  switch (outcome.kind) {
    case GuardOutcome::Kind::HandedOver:
      std::cout << "KIVO is already running: the launch was handed over to it, and it printed a fresh interface "
                   "address (\"KIVO interface: ...\") in its own output"
                << std::endl;
      companions::exit_process(0);
    case GuardOutcome::Kind::AlreadyRunning:
      std::cerr << outcome.message << "; this launch ends" << std::endl;
      companions::exit_process(1);
    case GuardOutcome::Kind::First:
      break;
  }
  return std::move(outcome.guard);
}

// The window side of the set-up: the scheme handler, then the update task.
void start_window_companions() {
  std::thread([] {
    const std::string program = companions::program_path().string();
    auto registered = companions::register_deep_link_handler(program);
    if (!registered) {
      std::cout << "deep link handler not registered: " << registered.error() << std::endl;
    } else if (*registered) {
      std::cout << "deep link handler registered: " << companions::desktop_entry_path().string() << std::endl;
    }
  }).detach();
  std::thread([] {
    companions::Updater updater(companions::built_updater_config());
    companions::run_update_task(updater, companions::program_path(), companions::restart_in_place,
                                [](const std::string& line) { std::cout << line << std::endl; });
  }).detach();
}

}  // namespace

void run(Args args, SearchPathRepair search_path) {
  std::cout << "in run args " << args.debug_string() << "\n";

  std::cout << "setting up single instance\n";
  std::unique_ptr<InstanceGuard> guard = take_guard(args);

  std::cout << "In run" << std::endl;
  // A copy that has just ended (quit or killed) lets its files go one by one,
  // its databases perhaps a moment after its instance lock: a process that
  // is gone frees them within milliseconds.
  const std::chrono::milliseconds wait_for_ended_copy = guard ? std::chrono::seconds(2) : std::chrono::seconds(0);
  const kivo_core::db::DbHandle system = kivo_core::db_system::load_system(wait_for_ended_copy);
  const kivo_core::db::DbHandle queue = kivo_core::db_queue::load_queue(wait_for_ended_copy);
  // Only now: the database locks keep every other process of this app
  // folder out, and no writer of this one has started yet.
  remove_app_folder_temp_files(kivo_core::db::app_dir());
  // From here on programs may be started: the login shell's PATH first.
  search_path.apply();

  if (perform_command_line_actions(args, system, queue) == StartupContinuation::kEnd) return;
  // Pictures, the renders' sources among them, are read in worker processes,
  // kept ready where the interface can ask for them.
  pictures::use_picture_workers(!args.headless);
  // Before the queue runner can start a set-up; the removal itself runs aside.
  remove_python_env_leftovers(kivo_core::db::app_dir());

  generation::register_backend_engines();
  start_background_tasks(system, queue);

  if (args.headless) {
    serve_until_terminated(guard.get(), [] { std::cout << "KIVO server started. ** Headless mode" << std::endl; });
  }

  // The window path: the interface bridge with the companion services.
  companions::Companions services;
  if (auto own = companions::deep_link_urls(companions::launch_arguments()); !own.empty()) {
    services.deep_links.set(std::move(own));
  }
  auto served = bridge::serve_interface(queue, system, [&](bridge::BridgeServer& server) {
    companions::register_companion_commands(server, services);
  });
  if (!served) {
    std::cout << "Interface bridge not started: " << served.error() << std::endl;
    // No launch is answered: none waits for that as for a relaunch.
    guard->forget_inherited_mark();
    serve_until_terminated(guard.get(), [] { std::cout << "KIVO server started. ** Headless mode" << std::endl; });
  }
  bridge::BridgeServer& interface_bridge = **served;
  // A relaunch or an update hands the port and the instance guard to the next image.
  InstanceGuard* instance = guard.get();
  companions::set_restart_handover(
      [&interface_bridge, instance] {
        // Launches from here on are the next image's to answer: an address
        // minted now would not open there.
        instance->hold_launches_for_relaunch();
        // A slow picture's size is read again by the next image, not waited out.
        pictures::picture_workers().make_way_for_restart(true);
        kivo::Status handed = interface_bridge.hand_over_on_exec(
            companions::close_descriptors_on_exec, [instance](const std::function<void()>& waiting) {
              kivo::Status ended = companions::close_render_gate_for_exec(waiting);
              // Launches from here on wait for the next image: what one
              // handed over now would miss the sessions the bridge seals next.
              if (ended) ended = instance->pause_for_relaunch();
              return ended;
            });
        if (handed) {
          if (auto kept = instance->hand_over_on_exec(); kept) {
            companions::keep_through_exec(*kept);
          } else {
            interface_bridge.keep_after_failed_exec();
            handed = kivo::make_error(kept.error());
          }
        }
        if (!handed) {
          instance->resume_after_relaunch();
          pictures::picture_workers().make_way_for_restart(false);
        }
        return handed;
      },
      [&interface_bridge, instance] {
        interface_bridge.keep_after_failed_exec();
        instance->resume_after_relaunch();
        pictures::picture_workers().make_way_for_restart(false);
      },
      [&interface_bridge] { interface_bridge.abort_hand_over(); });
  companions::set_restart_failure_notice([&interface_bridge](const std::string& why) {
    interface_bridge.events().emit("kivo://restart-failed", nlohmann::json(why).dump());
  });
  guard->serve([&interface_bridge, &services](const SecondLaunch& launch) {
    companions::deliver_deep_links(interface_bridge, services, companions::deep_link_urls(launch.arguments));
    std::cout << second_launch_line(launch) << std::endl;
    // Whoever launched again may have no open page: the address is theirs.
    interface_bridge.announce_fresh_open_address();
  });
  // One write per line: the background tasks print from their own threads.
  auto print_address = [](const std::string& address) {
    std::cout << ("KIVO interface: " + address + "\n") << std::flush;
  };

  std::optional<std::string> no_window = companions::missing_display();
  companions::WindowHost* window = nullptr;
  if (!no_window) {
    auto opened = companions::open_window();
    if (opened) {
      window = *opened;
    } else {
      no_window = opened.error();
    }
  }
  if (!window) {
    services.no_window_reason = *no_window;
    serve_until_terminated(guard.get(), [&] {
      // The sentence and the address it points to go out in one write, so
      // no other line comes between them.
      std::string said = "No window: " + *no_window +
                         ". Open the KIVO interface address below in a browser, or start with --headless to serve "
                         "without the interface.\n";
      // Each address opens the interface once; a fresh one follows each use.
      interface_bridge.announce_open_addresses([said = std::move(said)](const std::string& address) mutable {
        std::cout << (said + "KIVO interface: " + address + "\n") << std::flush;
        said.clear();
      });
    });
  }

  services.window = window;
  interface_bridge.announce_open_addresses(print_address);
  start_window_companions();

  companions::WindowOptions options;
  options.open_address = interface_bridge.mint_open_address(bridge::OpenedIn::Window);
  options.bridge_origin = interface_bridge.address();
  const bridge::PolicyHosts outside = bridge::built_policy_hosts();
  for (const auto* hosts : {&outside.card_script, &outside.card_api, &outside.card_frame}) {
    options.outside_origins.insert(options.outside_origins.end(), hosts->begin(), hosts->end());
  }
  options.on_drag = [&interface_bridge](const companions::DragEvent& event) {
    companions::deliver_drag_event(interface_bridge, event);
  };
  options.open_external = [](const std::string& url) {
    std::thread([url] {
      if (auto opened = companions::shell_open(url); !opened) std::cout << opened.error() << std::endl;
    }).detach();
  };
  options.print = [](const std::string& line) { std::cout << line << std::endl; };
  const kivo::Status ran = window->run(options);
  // The window closed: a relaunch under way ends here, before the bridge it
  // hands over stops (no exec brings the closed window back).
  companions::forbid_restarts();
  // A launch from now on starts a copy of its own once this one has ended.
  guard->stop_taking_launches();
  std::cout << "KIVO window closed: KIVO ends, and commands still running end with it" << std::endl;
  // Perhaps closed on the page's own command: its answer and others just
  // finished still reach their callers, for a short while. Commands still
  // running (a download, a chat answer, a search the hub holds) end with the
  // process, as under SIGTERM: store writes are transactions, downloads
  // resume and files are renamed into place whole.
  interface_bridge.close_for_exit(kQuitGrace);
  if (!ran) {
    std::cerr << "error while running KIVO application: " << ran.error() << std::endl;
    companions::exit_process(1);
  }
  companions::exit_process(0);
}

}  // namespace kivo_lib
