#include "app/lib/startup.h"

#include <cstdlib>
#include <iostream>
#include <variant>

#include "app/bridge/asset_key_handover.h"
#include "app/bridge/listener_handover.h"
#include "app/bridge/push_handover.h"
#include "app/cli/command_line.h"
#include "app/cli/raw_arguments.h"
#include "app/companions/process_control.h"
#include "app/files/app_folder.h"
#include "app/files/picture_temp_folder.h"
#include "app/lib/diagnostic_text.h"
#include "app/lib/login_shell_path.h"
#include "app/lib/process_environment.h"
#include "app/lib/run.h"
#include "app/lib/single_instance.h"
#include "app/pictures/worker_confinement.h"

namespace kivo_lib {

int start(const std::vector<std::string>& process_arguments) {
  // What the launcher left open (a shell's or a desktop session's files and
  // sockets) goes no further than this process: the window's web processes
  // are started with every descriptor that is not close-on-exec. Marked,
  // never closed: a relaunch's bridge listener is among them, and the bridge
  // takes it when it starts.
  companions::close_descriptors_on_exec();
  // A relaunch's listener, file key, push entries and instance lock are named in the
  // environment: taken out before any program is started, the bridge and the guard alone read them.
  // Their presence tells a relaunch's image: what the first image logged once is not logged again.
  if (std::getenv(bridge::kListenerVariable) || std::getenv(kInstanceGuardVariable)) {
    pictures::confinement_logged_before_relaunch();
  }
  bridge::claim_listener_variable();
  bridge::claim_asset_key_variable();
  bridge::claim_push_entries_variable();
  claim_instance_guard_variable();
  // Before anything can replace the program file: what a restart runs again.
  companions::remember_launch(process_arguments);
  set_process_environment();
  // The image library's temporary folder, before any thread reads TMPDIR.
  const files::PictureTempFolder& pictures = files::use_picture_temp_folder();
  if (!pictures.note.empty()) std::cout << pictures.note << std::endl;
  // With the environment the workers' confinement reads (see use_worker_starter).
  pictures::use_worker_starter();

  const std::vector<std::string> arguments = drop_deep_links(process_arguments);
  std::cout << "Welcome to KIVO v" << quoted(program_version()) << " cli filtered args "
            << quoted_list(mask_secret_values(arguments)) << std::endl;

  ParseOutcome outcome = parse_command_line(arguments);
  if (auto* failure = std::get_if<ParseFailure>(&outcome)) {
    std::cerr << "Error parsing arguments: " << failure->message << std::endl;
    return 1;
  }
  Args args = std::get<Args>(std::move(outcome));
  std::cout << "args " << args.debug_string() << std::endl;

  // The login shell runs while the app folder and the stores are set up.
  SearchPathRepair search_path = SearchPathRepair::start();
  files::setup_app_dir();

  run(std::move(args), std::move(search_path));
  return 0;
}

}  // namespace kivo_lib
