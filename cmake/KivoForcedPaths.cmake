# Kernel paths the tests force. Most machines that run KIVO have AVX2 only
# (no AVX-512, no tile unit), and there every dispatch point takes another
# kernel than on the machines we build on. The engines' numeric cases run
# again under each such path: copies of the cases named <case>.<path>, run
# with the environment that forces the path (cpu_isa.h, quant_matmul.h).
#
#   ctest --test-dir build -R '\.avx2$'     the AVX2 copies alone

# <path> and the environment that forces it.
#   avx2    our kernels, libtorch and oneDNN capped at AVX2
#   scalar  our kernels in plain C++ (libtorch keeps its own choice)
#   avx512  everything but the tile unit (AMX): registered only where the
#           CPU has one, since elsewhere it repeats the default run
set(KIVO_FORCED_PATH_ENV_avx2 KIVO_CPU_ISA=avx2 ATEN_CPU_CAPABILITY=avx2 ONEDNN_MAX_CPU_ISA=AVX2 KIVO_GGUF_KERNELS=avx2)
set(KIVO_FORCED_PATH_ENV_scalar KIVO_CPU_ISA=scalar KIVO_GGUF_KERNELS=scalar)
set(KIVO_FORCED_PATH_ENV_avx512 KIVO_CPU_ISA=avx512 KIVO_GGUF_AMX=0 ONEDNN_MAX_CPU_ISA=AVX512_CORE_BF16)

# <test program> <paths, comma-separated> <gtest filter of the cases to copy>
# (one row per program and path; a parameterized suite's cases are named
# <instance>/<suite>.<case>, hence the leading * of some patterns). Cases
# that render through a whole driver, and those of loading, refusals and
# files rather than arithmetic, stay in the default run alone. Under
# the avx2 path oneDNN has no bfloat16 products, and the bfloat16 layers
# take their float32 route (linear.h).
set(KIVO_FORCED_PATH_CASES
  tensor_tests               avx2,avx512        "*"
  tensor_tests               scalar             "LayerNorm*:*GroupNorm*:TensorAttentionTest.*:CpuIsaCapTest.*"
  gguf_file_tests            avx2               "QuantPaths.*:GgufKernelChoiceTest.*"
  gguf_file_tests            scalar             "GgufKernelChoiceTest.*"
  gguf_tensor_tests          avx2,scalar,avx512 "*"
  llm_decoder_tests          avx2,scalar        "*"
  llm_gguf_model_tests       avx2,scalar        "*GgufModels.*"
  sd_tests                   avx2,avx512        "*Match*:*Reference*:*Bfloat16*:*BFloat16*:*Float32*:*Equals*"
  flux_tests                 avx2,avx512        "FluxTransformer.*:FluxAutoEncoder.*:QuantizedFluxTest.*:FluxRotaryHeads.*"
  flux_tests                 scalar             "QuantizedFluxTest.*:FluxRotaryHeads.*:FluxTransformer.*"
  mmdit_tests                avx2,avx512        "*MMDiT*"
  mmdit_tests                scalar             "MMDiTRowKernels.*"
  sd3_tests                  avx2,avx512        "*Match*:VaeRoundTripTest.LatentIs*:VaeRoundTripTest.Pixels*"
  z_image_transformer_tests  avx2,avx512        "*"
  z_image_transformer_tests  scalar             "ZImageBlockKernels.*"
  t5_tests                   avx2,avx512        "*"
  qwen3_text_encoder_tests   avx2,avx512        "*")

# Whether this machine's CPU has the tile unit (Linux names it amx_tile).
set(_kivo_cpu_has_tiles FALSE)
if(EXISTS /proc/cpuinfo)
  file(STRINGS /proc/cpuinfo _kivo_cpu_flags REGEX "^flags" LIMIT_COUNT 1)
  if(_kivo_cpu_flags MATCHES " amx_tile( |$)")
    set(_kivo_cpu_has_tiles TRUE)
  endif()
endif()

# _kivo_forced_paths(<program> <out_lists>): discovers the copies of the
# program's cases its rows name and sets their environment; out_lists gets
# the names of the lists that hold the copies (for the load properties).
function(_kivo_forced_paths program out_lists)
  set(lists "")
  set(body "")
  set(table ${KIVO_FORCED_PATH_CASES})
  list(LENGTH table n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 3)
    list(GET table ${i} name)
    if(NOT name STREQUAL program)
      continue()
    endif()
    math(EXPR j "${i} + 1")
    math(EXPR k "${i} + 2")
    list(GET table ${j} paths)
    list(GET table ${k} filter)
    string(REPLACE "," ";" paths "${paths}")
    foreach(path IN LISTS paths)
      if(NOT DEFINED KIVO_FORCED_PATH_ENV_${path})
        message(FATAL_ERROR "KIVO_FORCED_PATH_CASES: no environment for the path ${path}")
      endif()
      if(path STREQUAL "avx512" AND NOT _kivo_cpu_has_tiles)
        continue()
      endif()
      set(list_name ${program}_${path}_TESTS)
      gtest_discover_tests(${program} TEST_SUFFIX .${path} TEST_FILTER "${filter}" TEST_LIST ${list_name}
                           DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
      list(APPEND lists ${list_name})
      # Set here rather than through PROPERTIES, which would split the list.
      set(environment ${KIVO_TEST_ENVIRONMENT} ${KIVO_FORCED_PATH_ENV_${path}})
      string(APPEND body
        "foreach(t IN LISTS ${list_name})\n"
        "  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT \"${environment}\")\n"
        "endforeach()\n")
    endforeach()
  endforeach()
  if(NOT body STREQUAL "")
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${program}_forced_paths.cmake)
    file(WRITE ${script} "${body}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
  set(${out_lists} ${lists} PARENT_SCOPE)
endfunction()
