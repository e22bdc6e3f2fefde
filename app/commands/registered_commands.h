// Registration of the commands whose handlers exist: settings, queue and
// generate, system information, the hub commands, the file commands, the image commands and chat. Each
// area has its own
// function; register_available_commands adds them all.
#pragma once

#include "app/commands/command_table.h"
#include "app/handlers/chat.h"

namespace kivo_lib::commands {

// get_kivo_settings, update_kivo_settings, generate, get_queue, get_render,
// update_render, delete_render.
void register_settings_and_queue_commands(CommandTable& table);
// system_info.
void register_system_commands(CommandTable& table);
// get_huggingface_token, set_huggingface_token, list_huggingface_cache,
// hf_file_info, hf_repo_info, hf_repo_files, hf_model_info,
// hf_download_file, hf_repo_to_local_folder, hf_list_models.
void register_huggingface_commands(CommandTable& table);
// app_dir, list_dir, list_directories, list_render_dir, list_loras_dir,
// list_app_sub_dir, list_render_directories, move_to_project,
// create_render_project, delete_render_file, delete_file, delete_directory,
// file_metadata, open_file_in_app, open_finder, reset_venv.
void register_file_commands(CommandTable& table);

// get_image_metadata, png_load_metadata, add_noise_to_image, image_resize,
// find_edges, luma_map, gaussian_blur, invert_image, rotate_image.
void register_image_commands(CommandTable& table);

// chat, with the generators of the model families (tests pass their own).
void register_chat_commands(CommandTable& table,
                            const handlers::chat::ChatGenerators& generators = handlers::chat::model_generators());

// Also vae_encode_decode (vae_round_trip_command.h).
void register_available_commands(CommandTable& table);

// The table the interface bridge serves, built once.
const CommandTable& interface_command_table();

}  // namespace kivo_lib::commands
