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
  target_include_directories(parlox_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(parlox_${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS} nlohmann_json::nlohmann_json fmt::fmt)
  list(LENGTH A_SOURCES _n)
  if(PARLOX_PCH_ENABLED AND _n GREATER 3)
    target_precompile_headers(parlox_${name} PRIVATE ${PARLOX_PCH})
  endif()
endfunction()

# parlox_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
#   A GoogleTest executable registered with CTest as one test. Give LABELS threaded
#   to tests whose subject runs several threads: they also run under TSan.
function(parlox_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main nlohmann_json::nlohmann_json fmt::fmt)
  # Tests need no heavy optimisation; -O1 compiles much faster.
  if(NOT PARLOX_SANITIZE)
    target_compile_options(${name} PRIVATE -O1)
  endif()
  list(LENGTH A_SOURCES _n)
  if(PARLOX_PCH_ENABLED AND _n GREATER 3)
    target_precompile_headers(${name} PRIVATE ${PARLOX_PCH} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
  # Tests labelled "threaded" are also run under ThreadSanitizer by ./dev test.
  if("threaded" IN_LIST A_LABELS)
    if(NOT TARGET threaded_tests)
      add_custom_target(threaded_tests)
    endif()
    add_dependencies(threaded_tests ${name})
  endif()
endfunction()

# parlox_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark executable.
function(parlox_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# parlox_light_optimize(<files>...): -O1 for translation units that are all
# template machinery and I/O (Boost.Beast), where -O2 costs a minute to compile.
function(parlox_light_optimize)
  if(NOT PARLOX_SANITIZE)
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES COMPILE_OPTIONS -O1)
  endif()
endfunction()
