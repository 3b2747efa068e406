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
#     which runs the target on its corpus (tools/run-fuzz) once fuzz.build has
#     built all targets with clang in the folder <build>-fuzz. The sanitizer
#     builds leave these out: the fuzzer carries its own sanitizers, and one
#     run per CI pass is enough.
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
  # The corpus path lives in a generated file of its own, so the replay and
  # target sources compile the same in every checkout (compiler cache hits).
  set(corpus_source "${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus_path.cpp")
  file(CONFIGURE OUTPUT "${corpus_source}" CONTENT "extern const char kFuzzCorpusFolder[] = \"${corpus}\";\n")
  add_executable(${exe} ${source_path} ${PROJECT_SOURCE_DIR}/cmake/FuzzCorpusReplay.cpp "${corpus_source}")
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_options(${exe} PRIVATE -O0 -g1)
  gtest_discover_tests(${exe} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)

  if(NOT CORVANE_SANITIZE AND NOT CORVANE_TSAN)
    # One entry builds the clang folder for all of them (minutes, on all
    # cores), first of all tests; the runs wait for it without holding a
    # test slot.
    get_property(build_added GLOBAL PROPERTY CORVANE_FUZZ_BUILD_ADDED)
    if(NOT build_added)
      set_property(GLOBAL PROPERTY CORVANE_FUZZ_BUILD_ADDED ON)
      add_test(NAME fuzz.build COMMAND ${PROJECT_SOURCE_DIR}/tools/run-fuzz --build-only "${CMAKE_BINARY_DIR}-fuzz")
      set_tests_properties(fuzz.build PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 3000 COST 10000
        FIXTURES_SETUP corvane_fuzz_build)
    endif()
    add_test(NAME fuzz.${name}
      COMMAND ${PROJECT_SOURCE_DIR}/tools/run-fuzz ${name} "${corpus}" "${CMAKE_BINARY_DIR}-fuzz")
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77 TIMEOUT 600
      FIXTURES_REQUIRED corvane_fuzz_build)
  endif()
endfunction()
