#include "app/commands/vae_round_trip_command.h"

#include <iostream>
#include <string>

#include "app/files/path_confinement.h"
#include "app/files/source_path.h"
#include "app/generation/dispatch/engine_module.h"
#include "app/generation/dispatch/engine_registry.h"
#include "app/generation/render_gate.h"
#include "core/db/db.h"
#include "platform/json/format.h"
#include "platform/json/record.h"
#include "platform/runtime/runtime.h"

namespace kivo_lib::commands {
namespace {

// The command's own blocking pool; it lives until the process ends (a round
// trip may still be running at exit).
kivo::runtime::Runtime& round_trip_runtime() {
  static auto* runtime =
      new kivo::runtime::Runtime(kivo::runtime::RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 4});
  return *runtime;
}

// The round trip's output name: the input's whole name in front.
std::string round_trip_output(const std::string& file) { return file + "-vae-enc-dec.png"; }

kivo::Result<std::string> round_trip(const std::string& file, const FileScope& scope) {
  namespace generation = kivo_lib::generation;
  // The source must be a file the page may show (the app folder, without
  // following links out, or a file the user picked), since the picture is
  // written beside it; refused before the engine or any weight is touched.
  // The output replaces a link at its name rather than writing through it.
  if (auto ok = kivo_lib::files::check_page_file(scope.admits(file), file, kivo_core::db::app_dir()); !ok)
    return kivo::make_error(ok.error());
  // A closed gate: a relaunch is under way; the page sends it again to the next image.
  auto pass = generation::render_gate().enter();
  if (!pass) return kivo::make_error(std::string(kNotRunWhileRestarting));

  generation::EngineRegistry engines = generation::registered_engines();
  if (!engines.vae_round_trip) {
    if (auto loaded = generation::load_engine_module(); !loaded) return kivo::make_error(loaded.error());
    engines = generation::registered_engines();
  }
  if (!engines.vae_round_trip) return kivo::make_error("The VAE round trip is not available in this build");
  kivo_lib::files::remove_link_at_output(round_trip_output(file));

  auto task = round_trip_runtime().spawn_blocking([&] { return engines.vae_round_trip(file); });
  auto joined = task.join();
  if (!joined.ok()) return kivo::make_error(joined.error().to_string());
  return std::move(joined.value());
}

}  // namespace

void register_vae_round_trip_command(CommandTable& table) {
  table.add("vae_encode_decode", [](const Invocation& in) -> kivo::Result<std::string> {
    auto file = in.arg<kivo::json::Text>("file");
    if (!file) return kivo::Error{file.error()};
    std::cout << "vae encode decode for " << *file << "\n" << std::flush;
    auto written = round_trip(*file, in.file_scope());
    if (!written) return kivo::Error{written.error()};
    in.share_file(*written);
    std::string answer;
    kivo::json::append_string(answer, *written);
    return answer;
  });
}

}  // namespace kivo_lib::commands
