# How the tests share a machine. scripts/test.sh runs one ctest job per core.
#
# Whole-machine tests keep every core busy by themselves (libtorch's intra-op
# threads across a render, a browser beside the program and the fake
# services, threads counted on purpose). Each asks for
# KIVO_WHOLE_MACHINE_SLOTS job slots; ctest gives a test all of its slots
# when it asks for more than it has, so on a 2-core machine such a test runs
# alone and on 8 cores two share the machine.
#
# Long tests mostly wait (programs polling each other): they take one slot,
# but start first so that they never end a run alone.
#
# Both kinds get a time bound that allows for a 2-core machine; ctest's COST
# orders a first run (no timing history yet, as on CI) longest first.
#
# Every test runs with OpenMP's passive wait: libtorch's intra-op threads
# sleep at the end of a parallel region instead of spinning. Spinning threads
# of tests that share the cores (or of a team whose other members lost their
# core) starve the members still working; a tiny render on a busy machine
# took ten times longer spinning.
set(KIVO_TEST_ENVIRONMENT OMP_WAIT_POLICY=PASSIVE)
set(KIVO_WHOLE_MACHINE_SLOTS 4)
set(KIVO_SLOW_TEST_TIMEOUT 1800)

# <test program> <regex of its whole-machine cases>
set(KIVO_WHOLE_MACHINE_CASES
  sd_tests                    "^GenerateRenderTest\\."
  sd_tests                    "^GenerateNetworkTest\\."
  sd_tests                    "^UnetModel(Precision|Input|Residual)Test\\."
  sd3_tests                   "^Sd3Driver"
  sd3_tests                   "^VaeRoundTripTest\\."
  flux_tests                  "^FluxDriverTest\\."
  z_image_render_tests        "^ZImageRenderTest\\."
  z_image_render_tests        "^ZImageQueueTest\\."
  tensor_tests                "^TensorAttentionTest\\."
  gguf_tensor_tests           "^GgufTensorTest\\."
  gguf_file_tests             "ThreadCounts"
  chat_tiny_model_tests       "."
  vae_round_trip_bridge_tests "."
  engine_module_load_tests    "."
  local_engines_tests         "."
  render_end_to_end_tests     "."
  picture_workers_program_tests "TheLargestPicture"
  window_program_tests        "PictureCommandsWaitingFromTheWindowsPage")

# <test program> <regex of its long cases>
set(KIVO_LONG_CASES
  render_network_end_to_end_tests ".")

# kivo_whole_machine_tests(<test names...>): for tests added with add_test.
# A test that names its own COST keeps it (one that must start first).
function(kivo_whole_machine_tests)
  set_tests_properties(${ARGN} PROPERTIES
    PROCESSORS ${KIVO_WHOLE_MACHINE_SLOTS} TIMEOUT ${KIVO_SLOW_TEST_TIMEOUT} LABELS whole_machine
    ENVIRONMENT "${KIVO_TEST_ENVIRONMENT}")
  foreach(t IN LISTS ARGN)
    get_test_property(${t} COST cost)
    if(NOT cost)
      set_tests_properties(${t} PROPERTIES COST 100)
    endif()
  endforeach()
endfunction()

# _kivo_test_load(<program> [<list>...]): the cases the tables name get their
# properties once gtest_discover_tests has listed them (in <program>_TESTS,
# and their copies under forced kernel paths in the other lists).
function(_kivo_test_load program)
  set(lists ${program}_TESTS ${ARGN})
  set(body "")
  foreach(kind WHOLE_MACHINE LONG)
    set(table ${KIVO_${kind}_CASES})
    list(LENGTH table n)
    if(n EQUAL 0)
      continue()
    endif()
    math(EXPR last "${n} - 1")
    foreach(i RANGE 0 ${last} 2)
      list(GET table ${i} name)
      if(NOT name STREQUAL program)
        continue()
      endif()
      math(EXPR j "${i} + 1")
      list(GET table ${j} pattern)
      if(kind STREQUAL WHOLE_MACHINE)
        set(props "PROCESSORS ${KIVO_WHOLE_MACHINE_SLOTS} TIMEOUT ${KIVO_SLOW_TEST_TIMEOUT} COST 100 LABELS whole_machine")
      else()
        set(props "TIMEOUT ${KIVO_SLOW_TEST_TIMEOUT} COST 200 LABELS long")
      endif()
      string(APPEND body
        "foreach(t IN LISTS ${lists})\n"
        "  if(t MATCHES [==[${pattern}]==])\n"
        "    set_tests_properties(\"\${t}\" PROPERTIES ${props})\n"
        "  endif()\n"
        "endforeach()\n")
    endforeach()
  endforeach()
  if(body STREQUAL "")
    return()
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${program}_load.cmake)
  file(WRITE ${script} "${body}")
  # After the file gtest_discover_tests added, so its list is known.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
