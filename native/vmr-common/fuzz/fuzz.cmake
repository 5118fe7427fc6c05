# Fuzz harnesses: one LLVMFuzzerTestOneInput per harness in <area>/fuzz/, its
# seed corpus in <area>/fuzz/corpus/<name>/.
#
# In the normal build each harness links the replay driver (replay_main.cpp)
# and its corpus runs as the CTest test fuzz_corpus.<name>. With
# -DVMR_LIBFUZZER=ON (clang only; scripts/fuzz configures it) everything is
# built with coverage for libFuzzer plus ASan and UBSan, and the harnesses
# link libFuzzer instead; the corpus test then replays with -runs=0.
option(VMR_LIBFUZZER "Link the fuzz harnesses with libFuzzer (clang)" OFF)
if(VMR_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VMR_LIBFUZZER needs clang (CMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
else()
  add_library(vmr_fuzz_replay STATIC ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
  target_compile_options(vmr_fuzz_replay PRIVATE ${VMR_WARNINGS})
endif()

# vmr_fuzz_harness(<name> SOURCES <files> LIBS <targets>): the executable
# bin/fuzz/fuzz_<name> and the test fuzz_corpus.<name> over
# fuzz/corpus/<name>/ of the calling directory.
function(vmr_fuzz_harness name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  set(target fuzz_${name})
  add_executable(${target} ${F_SOURCES})
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  target_compile_options(${target} PRIVATE ${VMR_WARNINGS})
  # bin/fuzz, so $ORIGIN/.. finds libduckdb.so beside the programs.
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VMR_BIN_DIR}/fuzz)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz harness ${name}: no seed corpus in ${corpus}")
  endif()
  if(VMR_LIBFUZZER)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_test(NAME fuzz_corpus.${name} COMMAND ${target} -runs=0 ${corpus})
  else()
    target_link_libraries(${target} PRIVATE vmr_fuzz_replay)
    add_test(NAME fuzz_corpus.${name} COMMAND ${target} ${corpus})
  endif()
  set_tests_properties(fuzz_corpus.${name} PROPERTIES LABELS fuzz TIMEOUT 120
    ENVIRONMENT "VMR_DUCKDB_EXTENSION_DIR=${VMR_EXTENSION_DIR}")
endfunction()
