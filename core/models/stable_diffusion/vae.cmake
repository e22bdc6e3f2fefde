# The SDXL autoencoder (kivo_sd_vae), and the SDXL configuration with its
# model files and network builders (kivo_sd_config).
add_library(kivo_sd_vae STATIC ${CMAKE_CURRENT_LIST_DIR}/vae.cpp)
target_link_libraries(kivo_sd_vae PUBLIC kivo_sd_unet kivo_tensor)
kivo_tensor_pch(kivo_sd_vae)

add_library(kivo_sd_config STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sdxl_model_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdxl_config.cpp)
target_link_libraries(kivo_sd_config PUBLIC kivo_sd_vae kivo_sd_unet kivo_sd_clip kivo_sd_schedulers kivo_hub)
kivo_tensor_pch(kivo_sd_config)

kivo_add_test(sd_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/vae_autoencoder_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/vae_sdxl_config_test.cpp
  LIBS kivo_sd_config kivo_tensor_testing kivo_allocator nlohmann_json::nlohmann_json)
if(TARGET sd_tests)
  kivo_tensor_pch(sd_tests)
endif()
