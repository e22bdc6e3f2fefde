# Sanitizer builds, opt-in and in their own build folder (scripts/sanitize.sh):
#   -DKIVO_SANITIZE=address   AddressSanitizer with UndefinedBehaviorSanitizer
#   -DKIVO_SANITIZE=thread    ThreadSanitizer
# Either compiler works (g++ or clang++). Findings of third-party code are
# suppressed through the files in cmake/sanitizers/, which the script passes
# at run time; the build itself only adds flags.
set(KIVO_SANITIZE "" CACHE STRING "Sanitizer build: empty, address (with undefined) or thread")
set_property(CACHE KIVO_SANITIZE PROPERTY STRINGS "" address thread)

if(KIVO_SANITIZE STREQUAL "address")
  # UBSan stays recoverable so its suppression file applies; the run-time
  # options make a finding fatal.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=address,undefined)
elseif(KIVO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=thread)
elseif(NOT KIVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KIVO_SANITIZE must be empty, address or thread, not '${KIVO_SANITIZE}'")
endif()

if(KIVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KIVO_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
  endif()
  if(NOT KIVO_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KIVO_FUZZ brings its own sanitizers; leave KIVO_SANITIZE empty")
  endif()
  # Every parser source gets coverage and both sanitizers; only the fuzz
  # programs link libFuzzer's main (fuzz/CMakeLists.txt). -O1 after the build
  # type's flags: a Debug build keeps its assertions and runs fast enough.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g1 -O1)
  add_link_options(-fsanitize=address,undefined)
endif()

# kivo_sanitize_finish(): called once every component is added. Under TSan,
# sources with function multi-versioning (target_clones) are built without
# it: their ifunc resolvers run while the program is being relocated, before
# the TSan runtime has started, and instrumented code crashes there. They hold
# per-row compute kernels only.
function(kivo_sanitize_finish)
  if(NOT KIVO_SANITIZE STREQUAL "thread")
    return()
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/*.cpp ${PROJECT_SOURCE_DIR}/core/*.cpp
       ${PROJECT_SOURCE_DIR}/app/*.cpp ${PROJECT_SOURCE_DIR}/noise/*.cpp ${PROJECT_SOURCE_DIR}/bench/*.cpp)
  foreach(source ${sources})
    file(STRINGS ${source} clones REGEX "target_clones")
    if(clones)
      get_filename_component(dir ${source} DIRECTORY)
      set_source_files_properties(${source} DIRECTORY ${dir}
        PROPERTIES COMPILE_OPTIONS "-fno-sanitize=thread" SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()
