# cmake -DCHECK=<check_edges.cmake> -DFIXTURE=<dir> -P edges_test.cmake
#
# The component-edge check over a small tree: it passes the part that states
# every edge and names each kind of breach in the rest (a header reaching a
# PRIVATE link, an include of an unlinked component, a PUBLIC link only
# sources use, a link nothing uses), and nothing else.
cmake_minimum_required(VERSION 3.25)

function(run_check manifest rc_out log_out)
  execute_process(COMMAND ${CMAKE_COMMAND} -DMANIFEST=${FIXTURE}/${manifest} -DSRC=${FIXTURE} -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${rc_out} ${rc} PARENT_SCOPE)
  set(${log_out} "${out}${err}" PARENT_SCOPE)
endfunction()

run_check(sound.cmake rc log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the check refused a tree that states every edge:\n${log}")
endif()

run_check(edges.cmake rc log)
if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with unstated edges:\n${log}")
endif()
set(expected
  "src/top/top.h: #include \"hidden/hidden.h\": a header of parlox_top includes hidden/, which parlox_top links only PRIVATE: link it PUBLIC"
  "src/top/top.cpp: #include \"stray/stray.h\": parlox_top includes stray/ but does not link parlox_stray"
  "src/top/CMakeLists.txt: parlox_top links parlox_mid PUBLIC, but only its sources include mid/: link it PRIVATE"
  "src/top/CMakeLists.txt: parlox_top links parlox_core, but nothing of parlox_top includes core/: drop the link"
  "4 component edge(s) not stated in the build")
foreach(want IN LISTS expected)
  string(FIND "${log}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check did not report\n  ${want}\nIt said:\n${log}")
  endif()
endforeach()
message("component edge check: sound tree passed, four breaches reported")
