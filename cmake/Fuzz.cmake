# libFuzzer targets for the parsers, one line each:
#
#   corvane_fuzz_target(<name> <source> DEPS <libs>...)
#
# <source> defines LLVMFuzzerTestOneInput; its seed corpus is the folder
# corpus/<name>/ beside it (a few small files).
#
# In the ordinary build this makes
#   - <name>_corpus_tests, a gtest that feeds every seed, and every prefix of
#     it, to the entry function (so the g++ and sanitizer builds replay them);
#   - without sanitizer options, the CTest entry fuzz.<name> (label "fuzz"),
#     which builds the target with clang in the folder <build>-fuzz and runs it
#     on its corpus (tools/run-fuzz). The sanitizer builds leave it out: the
#     fuzzer carries its own sanitizers, and one run per CI pass is enough.
# In the clang build that tools/run-fuzz configures (-DCORVANE_FUZZ=ON
# -DCORVANE_SANITIZE=ON) it makes the fuzzer <name>_fuzz in <build>/fuzz/;
# tools/run-fuzz builds only that target and the libraries it needs.
option(CORVANE_FUZZ "Build the libFuzzer targets with clang" OFF)

if(CORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVANE_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT CORVANE_SANITIZE)
    message(FATAL_ERROR "CORVANE_FUZZ needs -DCORVANE_SANITIZE=ON")
  endif()
  # Coverage for the fuzzer's guidance in every library it links.
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_custom_target(corvane_fuzz)
endif()

function(corvane_fuzz_target name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  get_filename_component(source_path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(source_dir "${source_path}" DIRECTORY)
  set(corpus "${source_dir}/corpus/${name}")

  if(CORVANE_FUZZ)
    add_executable(${name}_fuzz ${source_path})
    target_link_libraries(${name}_fuzz PRIVATE ${ARG_DEPS})
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
    add_dependencies(corvane_fuzz ${name}_fuzz)
    return()
  endif()

  set(exe ${name}_corpus_tests)
  add_executable(${exe} ${source_path} ${PROJECT_SOURCE_DIR}/cmake/FuzzCorpusReplay.cpp)
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${exe} PRIVATE CORVANE_FUZZ_CORPUS="${corpus}")
  gtest_discover_tests(${exe} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)

  if(NOT CORVANE_SANITIZE AND NOT CORVANE_TSAN)
    add_test(NAME fuzz.${name}
      COMMAND ${PROJECT_SOURCE_DIR}/tools/run-fuzz ${name} "${corpus}" "${CMAKE_BINARY_DIR}-fuzz")
    # The first run builds the clang folder, which takes minutes.
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 1800)
  endif()
endfunction()
