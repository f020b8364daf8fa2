# cmake -DMANIFEST=<file> -DSRC=<dir> -P check_edges.cmake
#
# Checks that every component library states the components it includes.
# MANIFEST sets PARLOX_EDGE_LIBRARIES (the component names) and, for each
# name, PARLOX_EDGE_<name>_PUBLIC and PARLOX_EDGE_<name>_PRIVATE (the
# components it links, without the parlox_ prefix). SRC holds one directory
# per component; `#include "<component>/..."` lines name the edges.
#
# The rule:
#   - a header may include its own component and whatever the components it
#     links PUBLIC bring publicly (transitively);
#   - a source may include, besides, whatever its PRIVATE links bring publicly;
#   - a component linked PUBLIC is included by one of the headers itself
#     (else it is PRIVATE), and every linked component is included somewhere.
# Any breach is reported with its file; the script then fails.

cmake_minimum_required(VERSION 3.25)

if(NOT MANIFEST OR NOT SRC)
  message(FATAL_ERROR "usage: cmake -DMANIFEST=<file> -DSRC=<dir> -P check_edges.cmake")
endif()
include(${MANIFEST})

# The components a component brings to its users: itself and, through its
# PUBLIC links, theirs.
function(_edges_public_closure name out)
  set(seen "")
  set(todo ${name})
  while(todo)
    list(POP_FRONT todo c)
    if(c IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${c})
    list(APPEND todo ${PARLOX_EDGE_${c}_PUBLIC})
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

set(_failures 0)
macro(_edges_fail text)
  message("${text}")
  math(EXPR _failures "${_failures} + 1")
endmacro()

foreach(lib IN LISTS PARLOX_EDGE_LIBRARIES)
  _edges_public_closure(${lib} header_allowed)
  set(source_allowed ${header_allowed})
  foreach(dep IN LISTS PARLOX_EDGE_${lib}_PRIVATE)
    _edges_public_closure(${dep} more)
    list(APPEND source_allowed ${more})
  endforeach()

  file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/${lib}/*.h ${SRC}/${lib}/*.cpp)
  list(SORT files)
  set(header_includes "")
  set(all_includes "")
  foreach(f IN LISTS files)
    if(f MATCHES "\\.h$")
      set(allowed ${header_allowed})
      set(kind "header")
    else()
      set(allowed ${source_allowed})
      set(kind "source")
    endif()
    file(STRINGS ${SRC}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[A-Za-z0-9_]+/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([A-Za-z0-9_]+)/.*$" "\\1" area "${line}")
      # Only directories of components are edges (generated or local paths are not).
      if(NOT area IN_LIST PARLOX_EDGE_LIBRARIES)
        continue()
      endif()
      list(APPEND all_includes ${area})
      if(kind STREQUAL "header")
        list(APPEND header_includes ${area})
      endif()
      if(area IN_LIST allowed)
        continue()
      endif()
      string(STRIP "${line}" line)
      if(kind STREQUAL "header" AND area IN_LIST source_allowed)
        _edges_fail("src/${f}: ${line}: a header of parlox_${lib} includes ${area}/, which parlox_${lib} links only PRIVATE: link it PUBLIC")
      else()
        _edges_fail("src/${f}: ${line}: parlox_${lib} includes ${area}/ but does not link parlox_${area}")
      endif()
    endforeach()
  endforeach()

  # Every link is used, and a PUBLIC one by a header.
  foreach(dep IN LISTS PARLOX_EDGE_${lib}_PUBLIC PARLOX_EDGE_${lib}_PRIVATE)
    set(where "src/${lib}/CMakeLists.txt: parlox_${lib} links parlox_${dep}")
    if(NOT dep IN_LIST all_includes)
      _edges_fail("${where}, but nothing of parlox_${lib} includes ${dep}/: drop the link")
    elseif(dep IN_LIST PARLOX_EDGE_${lib}_PUBLIC AND NOT dep IN_LIST header_includes)
      _edges_fail("${where} PUBLIC, but only its sources include ${dep}/: link it PRIVATE")
    endif()
  endforeach()
endforeach()

if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} component edge(s) not stated in the build: see CONTRIBUTING.md, Component layout")
endif()
list(LENGTH PARLOX_EDGE_LIBRARIES _n)
message("component edges: ${_n} libraries, every include stated")
