# The CLIP text encoders and the prompt encoding of the SDXL pipeline.
add_library(kivo_sd_clip STATIC
  ${CMAKE_CURRENT_LIST_DIR}/clip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prompt_encoding.cpp)
target_link_libraries(kivo_sd_clip PUBLIC kivo_tensor kivo_tokenizer)
kivo_tensor_pch(kivo_sd_clip)

find_package(nlohmann_json REQUIRED)
kivo_add_test(sd_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/clip_transformer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/clip_prompt_encoding_test.cpp
  LIBS kivo_sd_clip kivo_tensor_testing nlohmann_json::nlohmann_json)
if(TARGET sd_tests)
  kivo_tensor_pch(sd_tests)
endif()
