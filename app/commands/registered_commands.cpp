#include "app/commands/registered_commands.h"

#include <optional>
#include <string>
#include <vector>

#include "app/commands/vae_round_trip_command.h"
#include "app/files/file_commands.h"
#include "app/files/image_metadata_commands.h"
#include "app/files/image_tools.h"
#include "app/handlers/admin.h"
#include "app/handlers/chat.h"
#include "app/handlers/farm.h"
#include "app/handlers/generation.h"
#include "app/handlers/network_render.h"
#include "app/handlers/queue.h"
#include "app/handlers/settings.h"
#include "app/handlers/user.h"
#include "app/handlers/worker.h"
#include "app/huggingface/cache_commands.h"
#include "app/huggingface/download_progress.h"
#include "app/huggingface/repo_commands.h"
#include "app/huggingface/search_client.h"
#include "app/huggingface/search_records.h"
#include "app/pictures/worker_confinement.h"
#include "app/system/system_info.h"
#include "core/entities/kivo_api.h"
#include "core/entities/queue.h"
#include "platform/json/format.h"
#include "platform/json/record.h"

namespace kivo_lib::commands {
namespace {

using kivo::json::Text;
using kivo_core::db::DbHandle;
using kivo_core::entities::KivoSettings;
using kivo_core::entities::RenderModelV3;

const std::string kNull = "null";

std::string json_string(const std::string& text) {
  std::string out;
  kivo::json::append_string(out, text);
  return out;
}

std::string json_string_list(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    kivo::json::append_string(out, list[i]);
  }
  out.push_back(']');
  return out;
}

// Hub records may carry text that is not valid UTF-8; replace it rather than fail.
std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

kivo::Result<std::string> as_null(const kivo::Status& status) {
  if (!status) return kivo::Error{status.error()};
  return kNull;
}

template <class T, class Write>
kivo::Result<std::string> as_json(const kivo::Result<T>& result, Write write) {
  if (!result) return kivo::Error{result.error()};
  return write(*result);
}

}  // namespace

void register_settings_and_queue_commands(CommandTable& table) {
  namespace settings = kivo_lib::handlers::settings;
  namespace queue = kivo_lib::handlers::queue;
  namespace generation = kivo_lib::handlers::generation;

  table.add("get_kivo_settings", bind_handler([](DbHandle system) { return settings::get_kivo_settings(system); },
                                              param::system_db()));
  table.add("update_kivo_settings",
            bind_handler([](KivoSettings new_settings,
                            DbHandle system) { return settings::update_kivo_settings(system, new_settings); },
                         param::record<KivoSettings>("newSettings"), param::system_db()));
  table.add("generate", bind_handler(
                            [](RenderModelV3 render, DbHandle queue, DbHandle system) {
                              return generation::generate(queue, system, std::move(render));
                            },
                            param::record<RenderModelV3>("render"), param::queue_db(), param::system_db()));
  table.add("get_queue", bind_handler([](DbHandle queue) { return queue::get_queue(queue); }, param::queue_db()));
  table.add("get_render", bind_handler([](std::string id, DbHandle queue,
                                          DbHandle system) { return queue::get_render(queue, system, id); },
                                       param::arg<Text>("id"), param::queue_db(), param::system_db()));
  table.add("update_render", bind_handler([](RenderModelV3 render, DbHandle queue,
                                             DbHandle system) { return queue::update_render(queue, system, render); },
                                          param::record<RenderModelV3>("render"), param::queue_db(),
                                          param::system_db()));
  table.add("delete_render", bind_handler([](std::string id, DbHandle queue) { return queue::delete_render(queue, id); },
                                          param::arg<Text>("id"), param::queue_db()));
}

void register_system_commands(CommandTable& table) {
  table.add("system_info", bind_handler([] {
              std::string line = kivo_lib::pictures::confinement_in_use();
              std::string plain = kivo_lib::pictures::confinement_in_plain_words(line);
              return kivo_lib::handlers::system::system_info(std::move(line), std::move(plain));
            }));
}

void register_huggingface_commands(CommandTable& table) {
  namespace hf = kivo_lib::huggingface;

  table.add("get_huggingface_token",
            bind_handler([] { return as_json(hf::get_huggingface_token(), json_string); }));
  table.add("set_huggingface_token",
            bind_handler([](std::string token) { return as_null(hf::set_huggingface_token(token)); },
                         param::arg<Text>("token")));
  table.add("list_huggingface_cache",
            bind_handler([] { return as_json(hf::list_huggingface_cache(), json_string_list); }));
  table.add("hf_file_info", bind_handler(
                                [](std::string filename, std::string reponame) {
                                  return as_json(hf::hf_file_info(filename, reponame),
                                                 [](const hf::Metadata& m) { return dump(hf::to_json(m)); });
                                },
                                param::arg<Text>("filename"), param::arg<Text>("reponame")));
  table.add("hf_repo_info", bind_handler(
                                [](std::string reponame) {
                                  return as_json(hf::hf_repo_info(reponame),
                                                 [](const hf::HfRepoInfo& info) { return dump(hf::to_json(info)); });
                                },
                                param::arg<Text>("reponame")));
  table.add("hf_repo_files",
            bind_handler([](std::string reponame) { return as_json(hf::hf_repo_files(reponame), json_string_list); },
                         param::arg<Text>("reponame")));
  table.add("hf_model_info", bind_handler(
                                 [](std::string reponame) {
                                   return as_json(hf::hf_model_info(reponame),
                                                  [](const nlohmann::ordered_json& info) { return dump(info); });
                                 },
                                 param::arg<Text>("reponame")));
  table.add("hf_download_file",
            bind_handler(
                [](std::string reponame, std::string filename, EventEmitter events) {
                  // The interface's file rows draw their bars from these events.
                  hf::DownloadProgress progress(reponame, filename,
                                                [events](std::string_view name, const std::string& payload) {
                                                  events.emit(name, payload);
                                                });
                  return as_null(hf::hf_download_file(
                      reponame, filename, [&progress](uint64_t received, uint64_t total) {
                        progress.report(received, total);
                      }));
                },
                param::arg<Text>("reponame"), param::arg<Text>("filename"), param::events()));
  table.add("hf_repo_to_local_folder",
            bind_handler(
                [](std::string reponame) { return as_json(hf::hf_repo_to_local_folder(reponame), json_string); },
                param::arg<Text>("reponame")));
  table.add("hf_list_models",
            bind_handler(
                [](hf::ModelsListParams params) {
                  return as_json(hf::hf_list_models(params),
                                 [](const nlohmann::ordered_json& list) { return dump(list); });
                },
                param::record<hf::ModelsListParams>(
                    "params", [](const nlohmann::json& node) { return hf::read_models_list_params(node); })));
}

void register_file_commands(CommandTable& table) {
  namespace files = kivo_lib::handlers::files;
  using kivo::json::Bool;
  using Path = kivo::json::Text;

  table.add("app_dir", bind_handler([] { return as_json(files::app_dir(), json_string); }));
  table.add("list_dir", bind_handler([](std::string path) { return as_json(files::list_dir(path), json_string_list); },
                                     param::arg<Path>("path")));
  table.add("list_directories",
            bind_handler([](std::string path) { return as_json(files::list_directories(path), json_string_list); },
                         param::arg<Path>("path")));
  table.add("list_render_dir", bind_handler(
                                   [](std::optional<std::string> sub_dir) {
                                     return as_json(files::list_render_dir(sub_dir), json_string_list);
                                   },
                                   param::optional_arg<Path>("subDir")));
  table.add("list_loras_dir", bind_handler(
                                  [](std::optional<std::string> sub_dir) {
                                    return as_json(files::list_loras_dir(sub_dir), json_string_list);
                                  },
                                  param::optional_arg<Path>("subDir")));
  table.add("list_app_sub_dir", bind_handler(
                                    [](std::string dir, std::optional<std::string> sub_dir) {
                                      return as_json(files::list_app_sub_dir(dir, sub_dir), json_string_list);
                                    },
                                    param::arg<Path>("dir"), param::optional_arg<Path>("subDir")));
  table.add("list_render_directories",
            bind_handler([](bool full) { return as_json(files::list_render_directories(full), json_string_list); },
                         param::arg<Bool>("full")));
  table.add("move_to_project", bind_handler(
                                   [](std::string file, std::string project) {
                                     return as_json(files::move_to_project(file, project), json_string);
                                   },
                                   param::arg<Path>("file"), param::arg<Path>("project")));
  table.add("create_render_project",
            bind_handler(
                [](std::string project) { return as_json(files::create_render_project(project), json_string); },
                param::arg<Path>("project")));
  table.add("delete_render_file",
            bind_handler([](std::string file) { return as_null(files::delete_render_file(file)); },
                         param::arg<Path>("file")));
  table.add("delete_file", bind_handler([](std::string path) { return as_null(files::delete_file(path)); },
                                        param::arg<Path>("path")));
  table.add("delete_directory", bind_handler([](std::string path) { return as_null(files::delete_directory(path)); },
                                             param::arg<Path>("path")));
  table.add("file_metadata", bind_handler(
                                 [](std::string path) {
                                   return as_json(files::file_metadata(path), [](const files::FileMetadata& m) {
                                     return "{\"size\":" + std::to_string(m.size) + "}";
                                   });
                                 },
                                 param::arg<Path>("path")));
  table.add("open_file_in_app", bind_handler([](std::string path) { return as_null(files::open_file_in_app(path)); },
                                             param::arg<Path>("path")));
  // Answered by the dispatcher itself: it only starts the reveal.
  table.add("open_finder",
            bind_handler([](std::string path) { return as_null(files::open_finder(path)); }, param::arg<Path>("path")),
            Execution::OnDeliveringThread);
  table.add("reset_venv", bind_handler([]() { return as_null(files::reset_venv()); }));
}

void register_image_commands(CommandTable& table) {
  namespace files = kivo_lib::files;
  using kivo::json::F32;
  using kivo::json::U32;
  auto path_answer = [](const kivo::Result<std::string>& path) { return as_json(path, json_string); };
  // Those that read a picture wait for a picture worker off the bridge's
  // workers, and stop once their caller has gone.
  constexpr auto kInWorker = Execution::InPictureWorker;

  // The database handles are declared as the interface expects, unused.
  // Paths refused and videos are answered at once.
  auto metadata_at_once = [](const Invocation& in) -> std::optional<kivo::Result<std::string>> {
    auto input = in.arg<Text>("input");
    if (!input) return kivo::Result<std::string>(kivo::Error{input.error()});
    if (auto queue = in.queue_db(); !queue) return kivo::Result<std::string>(kivo::Error{queue.error()});
    if (auto system = in.system_db(); !system) return kivo::Result<std::string>(kivo::Error{system.error()});
    return files::image_metadata_at_once(*input);
  };
  table.add("get_image_metadata",
            bind_handler([](std::string input, DbHandle, DbHandle,
                            std::stop_token stop) { return files::get_image_metadata(input, std::move(stop)); },
                         param::arg<Text>("input"), param::queue_db(), param::system_db(), param::caller_gone()),
            kInWorker, metadata_at_once, PictureLane::Quick);
  table.add("png_load_metadata",
            bind_handler([](std::string path, DbHandle) { return files::png_load_metadata(path); },
                         param::arg<Text>("path"), param::queue_db()));
  table.add("add_noise_to_image",
            bind_handler([path_answer](std::string path, DbHandle, DbHandle, std::stop_token stop) {
              return path_answer(files::add_noise_to_image(path, std::move(stop)));
            },
                         param::arg<Text>("path"), param::queue_db(), param::system_db(), param::caller_gone()),
            kInWorker);
  table.add("image_resize", bind_handler(
                                [path_answer](std::string path, uint32_t nwidth, uint32_t nheight, std::string filter,
                                              DbHandle, DbHandle, std::stop_token stop) {
                                  return path_answer(
                                      files::image_resize(path, nwidth, nheight, filter, std::move(stop)));
                                },
                                param::arg<Text>("path"), param::arg<U32>("nwidth"), param::arg<U32>("nheight"),
                                param::arg<Text>("filter"), param::queue_db(), param::system_db(),
                                param::caller_gone()),
            kInWorker);
  table.add("find_edges",
            bind_handler([path_answer](std::string path,
                                       std::stop_token stop) { return path_answer(files::find_edges(path, stop)); },
                         param::arg<Text>("path"), param::caller_gone()),
            kInWorker);
  table.add("luma_map",
            bind_handler([path_answer](std::string path,
                                       std::stop_token stop) { return path_answer(files::luma_map(path, stop)); },
                         param::arg<Text>("path"), param::caller_gone()),
            kInWorker);
  table.add("gaussian_blur",
            bind_handler([path_answer](std::string path, float sigma, DbHandle, DbHandle, std::stop_token stop) {
              return path_answer(files::gaussian_blur(path, sigma, std::move(stop)));
            },
                         param::arg<Text>("path"), param::arg<F32>("sigma"), param::queue_db(), param::system_db(),
                         param::caller_gone()),
            kInWorker);
  table.add("invert_image",
            bind_handler([path_answer](std::string path,
                                       std::stop_token stop) { return path_answer(files::invert_image(path, stop)); },
                         param::arg<Text>("path"), param::caller_gone()),
            kInWorker);
  table.add("rotate_image",
            bind_handler([path_answer](std::string path,
                                       std::stop_token stop) { return path_answer(files::rotate_image(path, stop)); },
                         param::arg<Text>("path"), param::caller_gone()),
            kInWorker);
}

void register_chat_commands(CommandTable& table, const handlers::chat::ChatGenerators& generators) {
  table.add("chat", bind_handler(
                        [&generators](kivo_core::models::ChatArgs args, Channel reader, DbHandle queue,
                                      DbHandle system) {
                          return as_json(handlers::chat::chat(std::move(args), reader, queue, system, generators),
                                         json_string);
                        },
                        param::record<kivo_core::models::ChatArgs>("args"), param::channel("reader"),
                        param::queue_db(), param::system_db()));
}

void register_available_commands(CommandTable& table) {
  register_settings_and_queue_commands(table);
  register_system_commands(table);
  register_huggingface_commands(table);
  register_file_commands(table);
  register_image_commands(table);
  register_vae_round_trip_command(table);
  handlers::worker::register_worker_commands(table);
  handlers::farm::register_farm_commands(table);
  handlers::network_render::register_network_render_commands(table);
  handlers::user::register_user_commands(table);
  handlers::admin::register_admin_commands(table);
  register_chat_commands(table);
}

const CommandTable& interface_command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_available_commands(t);
    return t;
  }();
  return table;
}

}  // namespace kivo_lib::commands
