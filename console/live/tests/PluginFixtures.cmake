# Plug-in fixtures for the library lists, built into a folder of their own
# (never the program folder); the tests copy them under the file names a
# case needs. Without unique symbols, a fixture leaves the process when it
# is unloaded.
set(live_fixture_folder "${CMAKE_CURRENT_BINARY_DIR}/plugin-fixtures")
function(live_plugin_fixture name source)
  set(target live_fixture_${name})
  add_library(${target} MODULE tests/fixtures/${source})
  target_compile_definitions(${target} PRIVATE ${ARGN})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE -fno-gnu-unique)
  target_link_libraries(${target} PRIVATE Threads::Threads)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${name} SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY "${live_fixture_folder}"
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  add_dependencies(corvane_console_live_tests ${target})
  set_property(GLOBAL APPEND PROPERTY CORVANE_LIVE_PLUGIN_FIXTURES ${target})
endfunction()

live_plugin_fixture(player_full MediaPlayerFixture.cpp FIXTURE_LIBRARY_NAME=L"Full Player" FIXTURE_MULTIPLE=1
  FIXTURE_DECODER FIXTURE_INIT_DESTROY)
live_plugin_fixture(player_plain MediaPlayerFixture.cpp)
live_plugin_fixture(player_twin MediaPlayerFixture.cpp FIXTURE_LIBRARY_NAME=L"Twin")
live_plugin_fixture(player_no_factory MediaPlayerFixture.cpp FIXTURE_NO_FACTORY)
live_plugin_fixture(player_single MediaPlayerFixture.cpp FIXTURE_MULTIPLE=0 FIXTURE_INIT_DESTROY)
live_plugin_fixture(map_three LocationsViewerFixture.cpp FIXTURE_MAPS=3 FIXTURE_LIBRARY_NAME=L"Atlas")
live_plugin_fixture(map_none LocationsViewerFixture.cpp)
live_plugin_fixture(map_null_first LocationsViewerFixture.cpp FIXTURE_MAPS=0)
live_plugin_fixture(provider_counting ProviderFixture.cpp)
live_plugin_fixture(provider_null ProviderFixture.cpp FIXTURE_NULL_PROVIDER)
configure_file(tests/fixtures/NotElf.txt "${live_fixture_folder}/not_elf.so" COPYONLY)
set_property(GLOBAL PROPERTY CORVANE_LIVE_PLUGIN_FIXTURE_FOLDER "${live_fixture_folder}/")
target_compile_definitions(corvane_console_live_tests PRIVATE LIVE_FIXTURE_FOLDER="${live_fixture_folder}/")

# MediaDeck itself, from the program folder (its target comes later in the
# tree; dependencies and generator expressions resolve at generation).
add_dependencies(corvane_console_live_tests corvane_mediadeck_module)
set_source_files_properties(tests/RealMediaDeckTest.cpp PROPERTIES COMPILE_DEFINITIONS
  "MEDIADECK_PROGRAM_FOLDER=\"$<TARGET_FILE_DIR:corvane_mediadeck_module>/\"")

# GeoPane itself, from the program folder.
add_dependencies(corvane_console_live_tests corvane_geopane_module)
set_source_files_properties(tests/RealGeoPaneTest.cpp PROPERTIES COMPILE_DEFINITIONS
  "GEOPANE_PROGRAM_FOLDER=\"$<TARGET_FILE_DIR:corvane_geopane_module>/\"")
