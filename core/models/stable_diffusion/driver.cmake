# The SDXL render driver: from a stored render record to a PNG.
add_library(kivo_sd_driver STATIC ${CMAKE_CURRENT_LIST_DIR}/generate.cpp)
target_link_libraries(kivo_sd_driver
  PUBLIC kivo_sd_config kivo_store kivo_entities
  PRIVATE kivo_sd_clip kivo_core_tensor kivo_files kivo_core_network_render kivo_service_client kivo_tokenizer kivo_hub
    kivo_text)
kivo_tensor_pch(kivo_sd_driver)

if(KIVO_BUILD_TESTS)
  # A tiny random SDXL checkpoint in a local hub cache, for tests here and in
  # the application layer.
  add_library(kivo_sd_tiny_checkpoint STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/tiny_sdxl_checkpoint.cpp)
  target_link_libraries(kivo_sd_tiny_checkpoint
    PUBLIC kivo_sd_driver kivo_sd_config kivo_hub kivo_hub_checkpoint_testing
    PRIVATE kivo_core_tensor kivo_tensor_testing nlohmann_json::nlohmann_json)
  kivo_tensor_pch(kivo_sd_tiny_checkpoint)
endif()

kivo_add_test(sd_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/generate_settings_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/generate_render_test.cpp
  LIBS kivo_sd_driver kivo_sd_tiny_checkpoint kivo_core_tensor kivo_files kivo_store kivo_hub kivo_allocator
       nlohmann_json::nlohmann_json)
if(TARGET sd_tests)
  kivo_tensor_pch(sd_tests)
endif()

# The driver against the fake service (network renders).
kivo_add_test(sd_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/generate_network_test.cpp
    ${PROJECT_SOURCE_DIR}/core/network_render/tests/network_render_fixture.cpp
  LIBS kivo_sd_driver kivo_sd_tiny_checkpoint kivo_core_network_render kivo_service_test_support kivo_store
       kivo_allocator)
if(TARGET sd_tests)
  kivo_tensor_pch(sd_tests)
endif()
