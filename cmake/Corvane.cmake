# Targets that say UNITY compile their sources in batches of eight, one
# translation unit per batch: the shared headers and templates are then
# compiled once a batch, which cuts the build's time by half or more. Names at
# file scope, in anonymous namespaces too, must then be unique among a
# target's files. -DCORVANE_UNITY_BUILD=OFF compiles every file on its own.
option(CORVANE_UNITY_BUILD "Compile the targets that allow it in batches" ON)
function(corvane_unity target)
  if(CORVANE_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# Every folder is one library target; its sources are the .cpp files below it,
# except those under tests/ and fuzz/ (and under any sub-folder that is a target of its own).
# SHARED makes a shared library in the build's lib/ folder: the layers whose
# state the programs and their plug-ins must share (one window table, one
# set of queues) exist once per process that way.
function(corvane_library name)
  cmake_parse_arguments(ARG "UNITY;SHARED" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/(tests|fuzz)/")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${CMAKE_CURRENT_SOURCE_DIR}/${ex}/")
  endforeach()
  if(NOT srcs)
    # A folder whose code has not arrived yet (or is header-only).
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  if(ARG_SHARED)
    add_library(${name} SHARED ${srcs})
    set_target_properties(${name} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib"
      INSTALL_RPATH "$ORIGIN")
  else()
    add_library(${name} STATIC ${srcs})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(ARG_UNITY)
    corvane_unity(${name})
  endif()
endfunction()

set(CORVANE_TEST_HOME "${CMAKE_BINARY_DIR}/test-home")
file(MAKE_DIRECTORY "${CORVANE_TEST_HOME}")

# The sanitizer stages of CI run part of the tests (.ci/run): the unit tests
# without the interop ones under AddressSanitizer, the stress tests under
# ThreadSanitizer. Their builds compile only the test files that hold such
# tests, and the files without tests (shared support code); the ordinary
# build compiles them all.
function(corvane_select_sanitizer_tests list_var)
  if(NOT CORVANE_SANITIZE AND NOT CORVANE_TSAN)
    return()
  endif()
  set(kept)
  foreach(src IN LISTS ${list_var})
    # A test file's contents decide: configure again when one changes.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
    file(STRINGS ${src} macros REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|INSTANTIATE_TEST_SUITE_P)\\(")
    set(keep OFF)
    if(NOT macros)
      set(keep ON)
    elseif(CORVANE_TSAN)
      # ctest -R Stress matches suite and test names alike.
      string(FIND "${macros}" "Stress" at)
      if(at GREATER -1)
        set(keep ON)
      endif()
    else()
      foreach(line IN LISTS macros)
        if(NOT line MATCHES "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST)\\([ \t]*Interop_")
          set(keep ON)
        endif()
      endforeach()
    endif()
    if(keep)
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(${list_var} ${kept} PARENT_SCOPE)
endfunction()

# One GoogleTest executable per folder from tests/*.cpp, and from
# tests/<sub>/*.cpp of each subfolder named in SUBFOLDERS (tests grouped by
# concern; other subfolders of tests/ hold programs of their own).
# Test suites named Interop_<tool> drive an outside program; they get the
# labels "interop" and the program's name (a '-' in it is '_' in the suite).
# Suites named Labeled_<label> get just that label (for instance "crash").
function(corvane_tests lib)
  cmake_parse_arguments(ARG "UNITY" "" "INTEROP;LABELED;DEPS;SUBFOLDERS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  foreach(sub IN LISTS ARG_SUBFOLDERS)
    file(GLOB sub_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${sub}/*.cpp)
    list(APPEND srcs ${sub_srcs})
  endforeach()
  corvane_select_sanitizer_tests(srcs)
  set(exe ${lib}_tests)
  if(NOT srcs)
    # CI's ThreadSanitizer stage names every folder's test program; one
    # without stress tests builds nothing there.
    if(CORVANE_TSAN)
      add_custom_target(${exe})
    endif()
    return()
  endif()
  add_executable(${exe} ${srcs})
  # Under ThreadSanitizer only programs with stress tests are made; CI
  # builds them all through corvane_stress_tests.
  if(CORVANE_TSAN)
    set_property(GLOBAL APPEND PROPERTY CORVANE_STRESS_TEST_PROGRAMS ${exe})
  endif()
  target_link_libraries(${exe} PRIVATE ${lib} ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  # GoogleTest's header costs seconds in every test file; parse it once.
  # Through the precompiled header, g++ 12 no longer treats the standard
  # headers as system headers and reports its known false positives from them.
  target_precompile_headers(${exe} PRIVATE <gtest/gtest.h> <string> <vector> <memory> <thread> <atomic>)
  target_compile_options(${exe} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
  # Test code is compiled for build speed: unoptimised, with line tables
  # only (enough for a backtrace). The code under test keeps the build type's
  # flags through the libraries it links.
  target_compile_options(${exe} PRIVATE -O0 -g1)
  if(ARG_UNITY)
    corvane_unity(${exe})
    # A test defined on a fixture of a file's anonymous namespace is fine
    # inside one batch; g++ warns about it only outside a main file.
    target_compile_options(${exe} PRIVATE -Wno-subobject-linkage)
  endif()
  if(CORVANE_SANITIZE)
    # Undefined-behaviour checks in gtest-heavy test code cost a third of the
    # sanitizer build and guard only the tests; the code under test keeps them.
    target_compile_options(${exe} PRIVATE -fno-sanitize=undefined)
  endif()
  set(filter "-Interop_*:Labeled_*")
  # Tests get a home of their own, so reports, settings and data they write
  # by default land in the build folder, never in the user's.
  # A test that hangs fails after ten minutes instead of holding the run.
  gtest_discover_tests(${exe} TEST_FILTER "${filter}" DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "HOME=${CORVANE_TEST_HOME}" TIMEOUT 600)
  foreach(tool IN LISTS ARG_INTEROP)
    corvane_labeled_suite(${exe} Interop_ "${tool}" "interop;${tool}")
  endforeach()
  foreach(label IN LISTS ARG_LABELED)
    corvane_labeled_suite(${exe} Labeled_ "${label}" "${label}")
  endforeach()
endfunction()

# Discovers the suites <prefix><name> of a test executable and labels them.
# Labels go on after discovery: a label list cannot pass through
# gtest_discover_tests' PROPERTIES intact.
function(corvane_labeled_suite exe prefix name labels)
  string(REPLACE "-" "_" id "${name}")
  set(list_var ${exe}_${prefix}${id}_TESTS)
  gtest_discover_tests(${exe} TEST_FILTER "${prefix}${id}.*" DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_LIST ${list_var})
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${list_var}_labels.cmake")
  file(WRITE "${labels_file}"
    "foreach(t IN LISTS ${list_var})\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\" ENVIRONMENT \"HOME=${CORVANE_TEST_HOME}\" TIMEOUT 600)\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()

# Installs an npm package (name@version) into PREFIX/node_modules of the build
# tree before the target builds, once (a stamp). Without npm, or when the
# install fails, the tests that need it skip outside CI. The sanitizer builds
# run no interop test, so they fetch nothing.
function(corvane_npm_package target package prefix)
  find_program(CORVANE_NPM npm)
  if(NOT CORVANE_NPM OR CORVANE_SANITIZE OR CORVANE_TSAN)
    return()
  endif()
  string(REGEX REPLACE "@[^@]*$" "" name "${package}")
  set(stamp "${prefix}/node_modules/.corvane-${name}-stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND sh -c "PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 '${CORVANE_NPM}' install --prefix '${prefix}' --no-audit --no-fund --no-save ${package} >/dev/null 2>&1 || echo 'npm install ${name} failed: the tests that use it will skip'"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${prefix}/node_modules"
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    COMMENT "npm install ${name} into the build tree"
    VERBATIM)
  add_custom_target(corvane_node_${name} DEPENDS "${stamp}")
  add_dependencies(${target} corvane_node_${name})
endfunction()

# Compiles the files under <folder> (a module's resources/) into <target> as
# the table the module registers when it is loaded (EmbedResources.cmake).
function(corvane_module_resources target folder)
  get_filename_component(root "${folder}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE "${root}" "${root}/*")
  list(SORT files)
  set(deps ${files})
  list(TRANSFORM deps PREPEND "${root}/")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DROOT=${root} "-DFILES=${files}" -P ${PROJECT_SOURCE_DIR}/cmake/EmbedResources.cmake
    DEPENDS ${deps} ${PROJECT_SOURCE_DIR}/cmake/EmbedResources.cmake
    COMMENT "Resource table of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  # Generated tables stay out of unity batches: each defines the same names.
  set_source_files_properties("${out}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
