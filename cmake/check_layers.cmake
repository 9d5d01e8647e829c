# Fails when a source file under SRC includes a header of a layer it may not use
# (cmake/layers.cmake): core/ reaching up to util's input and output, service/ to tunnel/,
# and so on.
#
# Usage: cmake -DSRC=<source folder> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

if(NOT SRC)
  message(FATAL_ERROR "SRC is not set")
endif()

get_filename_component(SRC "${SRC}" ABSOLUTE)
file(GLOB_RECURSE _files RELATIVE ${SRC} ${SRC}/*.h ${SRC}/*.cpp ${SRC}/*.inc)
list(SORT _files)
set(_faults)
foreach(rel IN LISTS _files)
  quillnet_layer_of("${rel}" layer)
  if(layer STREQUAL "")
    continue()
  endif()
  quillnet_layer_closure(${layer} allowed)
  list(APPEND allowed ${layer})
  list(JOIN allowed ", " allowed_text)
  file(STRINGS ${SRC}/${rel} _includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS _includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
    quillnet_layer_of("${header}" used)
    # Headers outside the layers (generated ones, a util file's platform half included by
    # its relative name) are not checked.
    if(used STREQUAL "" OR NOT header MATCHES "/")
      continue()
    endif()
    if(NOT used IN_LIST allowed)
      list(APPEND _faults "${rel}: includes ${header} (${used}), but ${layer} may use only ${allowed_text}")
    endif()
  endforeach()
endforeach()

list(LENGTH _files _count)
if(_faults)
  foreach(fault IN LISTS _faults)
    message("${fault}")
  endforeach()
  list(LENGTH _faults _n)
  message(FATAL_ERROR "${_n} includes upward in ${_count} files")
endif()
message(STATUS "checked ${_count} files, no include upward")
