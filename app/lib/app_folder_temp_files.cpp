#include "app/lib/app_folder_temp_files.h"

#include <iostream>

#include "app/network_render/retrieved_files.h"
#include "core/files/atomic_file.h"
#include "core/files/temp_file_cleanup.h"
#include "service-client/apis/file_transfer.h"

namespace kivo_lib {

bool is_program_temp_name(std::string_view name) {
  return kivo_core::files::is_atomic_temp_name(name) || kivo_art::apis::file_transfer::is_download_temp_name(name);
}

void remove_app_folder_temp_files(const std::string& app_folder) {
  std::string base = app_folder;
  if (!base.empty() && base.back() != '/') base.push_back('/');
  for (std::string_view folder : kFoldersWithTempFiles) {
    const auto outcome = kivo_core::files::remove_leftover_temp_files(base + std::string(folder), is_program_temp_name,
                                                                      network_render::is_staging_folder_name);
    for (const std::string& problem : outcome.problems)
      std::cerr << "Could not remove left-over temporary files: " << problem << std::endl;
  }
}

}  // namespace kivo_lib
