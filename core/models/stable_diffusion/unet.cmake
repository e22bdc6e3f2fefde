# The SDXL UNet with its blocks, attention layers and timestep embedding; the
# residual block, attention layers and resamplers also serve the autoencoder.
add_library(kivo_sd_unet STATIC
  ${CMAKE_CURRENT_LIST_DIR}/layers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/embeddings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resnet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/attention.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unet_2d_blocks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unet_2d.cpp)
target_link_libraries(kivo_sd_unet PUBLIC kivo_tensor kivo_trace)
kivo_tensor_pch(kivo_sd_unet)

kivo_add_test(sd_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/unet_layers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/unet_attention_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/unet_blocks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/unet_model_test.cpp
  LIBS kivo_sd_unet kivo_tensor_testing kivo_allocator nlohmann_json::nlohmann_json)
if(TARGET sd_tests)
  kivo_tensor_pch(sd_tests)
endif()
