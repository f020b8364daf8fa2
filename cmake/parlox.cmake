include(${CMAKE_CURRENT_LIST_DIR}/test_costs.cmake)

# parlox_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#   Builds the component library parlox_<name> from src/<name>/.
#   Headers are included as "<name>/header.h" (src/ is on the include path).
# The heavy headers nearly every translation unit includes, compiled once per target.
set(PARLOX_PCH <string> <string_view> <vector> <map> <memory> <functional> <optional> <expected>
    <nlohmann/json.hpp> <fmt/format.h>)
option(PARLOX_PCH_ENABLED "Precompile the common headers" ON)

function(parlox_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(parlox_${name} STATIC ${A_SOURCES})
  set_property(GLOBAL APPEND PROPERTY PARLOX_LIBRARIES ${name})
  target_include_directories(parlox_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(parlox_${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS} nlohmann_json::nlohmann_json fmt::fmt)
  list(LENGTH A_SOURCES _n)
  if(PARLOX_PCH_ENABLED AND _n GREATER 3)
    target_precompile_headers(parlox_${name} PRIVATE ${PARLOX_PCH})
  endif()
endfunction()

# parlox_edges_test(): the CTest test component_edges, which fails when a
#   library includes a component it does not link (cmake/check_edges.cmake).
#   Call it once every library is defined: it reads what each one links.
function(parlox_edges_test)
  get_property(libs GLOBAL PROPERTY PARLOX_LIBRARIES)
  set(manifest "set(PARLOX_EDGE_LIBRARIES ${libs})\n")
  foreach(lib IN LISTS libs)
    get_target_property(linked parlox_${lib} LINK_LIBRARIES)
    get_target_property(iface parlox_${lib} INTERFACE_LINK_LIBRARIES)
    set(pub "")
    set(priv "")
    foreach(item IN LISTS iface)
      if(item MATCHES "^parlox_(.+)$")
        list(APPEND pub ${CMAKE_MATCH_1})
      endif()
    endforeach()
    foreach(item IN LISTS linked)
      if(item MATCHES "^parlox_(.+)$" AND NOT CMAKE_MATCH_1 IN_LIST pub)
        list(APPEND priv ${CMAKE_MATCH_1})
      endif()
    endforeach()
    string(APPEND manifest "set(PARLOX_EDGE_${lib}_PUBLIC ${pub})\nset(PARLOX_EDGE_${lib}_PRIVATE ${priv})\n")
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/component_edges.cmake CONTENT "${manifest}")
  add_test(NAME component_edges
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/component_edges.cmake -DSRC=${CMAKE_SOURCE_DIR}/src
            -P ${CMAKE_SOURCE_DIR}/cmake/check_edges.cmake)
endfunction()

# parlox_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
#   A GoogleTest executable registered with CTest as one test, linked with the
#   shared test support (tests/support/: "support/temp_dir.h" and the rest). Give LABELS threaded
#   to tests whose subject runs several threads: they also run under TSan.
#   RUNNER cmd... runs the executable through that command; ENVIRONMENT sets variables for it
#   (PARLOX_UPDATE_BASE_URL=none always: no release feed).
#   GROUPS part=filter... registers a long suite as several CTest tests, <name>.<part> each running
#   the GoogleTest cases its filter selects, plus <name>.rest running every case no filter names,
#   so that CTest runs them side by side and each has the whole TIMEOUT.
function(parlox_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;RUNNER;ENVIRONMENT;GROUPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} parlox_test_support GTest::gmock GTest::gtest_main
                        nlohmann_json::nlohmann_json fmt::fmt)
  # Tests need no heavy optimisation; -O1 compiles much faster.
  if(NOT PARLOX_SANITIZE)
    target_compile_options(${name} PRIVATE -O1)
  endif()
  list(LENGTH A_SOURCES _n)
  if(PARLOX_PCH_ENABLED AND _n GREATER 3)
    target_precompile_headers(${name} PRIVATE ${PARLOX_PCH} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  set(tests "")
  if(A_GROUPS)
    set(named "")
    foreach(group IN LISTS A_GROUPS)
      if(NOT group MATCHES "^([A-Za-z0-9_]+)=(.+)$")
        message(FATAL_ERROR "parlox_test(${name}): a group is part=filter, not \"${group}\"")
      endif()
      add_test(NAME ${name}.${CMAKE_MATCH_1} COMMAND ${A_RUNNER} $<TARGET_FILE:${name}> --gtest_filter=${CMAKE_MATCH_2}
               WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      list(APPEND tests ${name}.${CMAKE_MATCH_1})
      list(APPEND named ${CMAKE_MATCH_2})
    endforeach()
    list(JOIN named ":" named)
    add_test(NAME ${name}.rest COMMAND ${A_RUNNER} $<TARGET_FILE:${name}> --gtest_filter=-${named}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    list(APPEND tests ${name}.rest)
  else()
    add_test(NAME ${name} COMMAND ${A_RUNNER} $<TARGET_FILE:${name}> WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set(tests ${name})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Under a sanitizer a test takes several times as long, and ./dev test runs
  # the threaded ones beside the other suites: the limit against a hang is
  # three times as long.
  if(PARLOX_SANITIZE)
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 3")
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
  # The order of a first run (cmake/test_costs.cmake): the longest first.
  foreach(t IN LISTS tests)
    if(DEFINED PARLOX_TEST_COST_${t})
      set_tests_properties(${t} PROPERTIES COST ${PARLOX_TEST_COST_${t}})
    endif()
  endforeach()
  if(A_RUNNER)
    # A runner that lacks what it needs says so with 77 (a skip on a lax run).
    set_tests_properties(${tests} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
  # No test reaches the cloud service's release feed: a program or window a test
  # starts has no feed unless the test points it at one of its own.
  set_tests_properties(${tests} PROPERTIES ENVIRONMENT "PARLOX_UPDATE_BASE_URL=none;${A_ENVIRONMENT}")
  # Tests labelled "threaded" are also run under ThreadSanitizer by ./dev test.
  if("threaded" IN_LIST A_LABELS)
    if(NOT TARGET threaded_tests)
      add_custom_target(threaded_tests)
    endif()
    add_dependencies(threaded_tests ${name})
  endif()
endfunction()

# parlox_build_paths(<target> <name> <path> [<name> <path>]...): the paths of
#   tests/support/build_paths.h that the test <target> reads (kReleases and the
#   rest; a path may be a generator expression). They are written into a file
#   of the build linked into the target, never into a compile flag: every
#   file of the tests then compiles alike in any checkout, and ccache has it.
function(parlox_build_paths target)
  set(content "#include \"support/build_paths.h\"\n\nnamespace parlox::test::build {\n")
  while(ARGN)
    list(POP_FRONT ARGN name path)
    string(APPEND content "const char ${name}[] = R\"(${path})\";\n")
  endwhile()
  string(APPEND content "}  // namespace parlox::test::build\n")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_paths.cpp)
  file(GENERATE OUTPUT ${out} CONTENT "${content}")
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# parlox_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark executable, linked
#   with the shared test support (temporary directories).
function(parlox_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${A_DEPS} parlox_test_support benchmark::benchmark)
endfunction()

# parlox_light_optimize(<files>...): -O1 for translation units that are all
# template machinery and I/O (Boost.Beast), where -O2 costs a minute to compile.
function(parlox_light_optimize)
  if(NOT PARLOX_SANITIZE)
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES COMPILE_OPTIONS -O1)
  endif()
endfunction()

# parlox_x_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [HELPERS targets...]
#               [WINDOW_MANAGER openbox])
#   A parlox_test run in a desktop session of its own (tests/desktop/xsession.sh:
#   Xvfb, dbus-run-session, a temporary HOME and PARLOX_HOME; a skip, 77, when
#   those are missing on a lax run). HELPERS are executables started inside that
#   session first; WINDOW_MANAGER runs that window manager on its screen.
#   Labelled x11.
function(parlox_x_test name)
  cmake_parse_arguments(A "" "WINDOW_MANAGER" "HELPERS;LABELS" ${ARGN})
  set(helpers "")
  foreach(h IN LISTS A_HELPERS)
    list(APPEND helpers $<TARGET_FILE:${h}>)
  endforeach()
  list(JOIN helpers " " helpers)
  parlox_test(${name} ${A_UNPARSED_ARGUMENTS} LABELS x11 ${A_LABELS}
              RUNNER ${CMAKE_SOURCE_DIR}/tests/desktop/xsession.sh
              ENVIRONMENT "PARLOX_SESSION_HELPERS=${helpers}" "PARLOX_SESSION_WM=${A_WINDOW_MANAGER}")
endfunction()
