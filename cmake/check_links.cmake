# Fails when an executable links a network, TLS or archive library. The pure layers' tests
# must not: those layers do no input or output, and linking such a library would mean a
# layer above them has crept into their link.
#
# Usage: cmake -DLDD=<ldd> -P check_links.cmake <executable>...
cmake_minimum_required(VERSION 3.25)

set(_forbidden libcurl libssl libcrypto libarchive)

if(NOT LDD)
  message(FATAL_ERROR "LDD is not set")
endif()

# The executables are the arguments after the script's name.
set(_files)
set(_script_at -1)
math(EXPR _last "${CMAKE_ARGC} - 1")
foreach(i RANGE 1 ${_last})
  if(CMAKE_ARGV${i} STREQUAL "-P" AND _script_at EQUAL -1)
    math(EXPR _script_at "${i} + 1")
  elseif(_script_at GREATER 0 AND i GREATER _script_at)
    list(APPEND _files "${CMAKE_ARGV${i}}")
  endif()
endforeach()
if(NOT _files)
  message(FATAL_ERROR "no executable named")
endif()

set(_faults)
foreach(exe IN LISTS _files)
  execute_process(COMMAND "${LDD}" "${exe}" OUTPUT_VARIABLE _out RESULT_VARIABLE _rc
                  ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${LDD} ${exe} failed: ${_err}")
  endif()
  set(_found)
  foreach(lib IN LISTS _forbidden)
    string(REGEX MATCH "(^|[\n\t /])${lib}[^ \t\n]*" _hit "${_out}")
    if(_hit)
      string(REGEX REPLACE "^[\n\t /]" "" _hit "${_hit}")
      list(APPEND _found ${_hit})
    endif()
  endforeach()
  if(_found)
    get_filename_component(_name ${exe} NAME)
    list(JOIN _found " " _list)
    list(APPEND _faults "${_name} links ${_list}")
  endif()
endforeach()

list(LENGTH _files _count)
if(_faults)
  foreach(fault IN LISTS _faults)
    message("${fault}")
  endforeach()
  message(FATAL_ERROR "network, TLS or archive libraries linked")
endif()
message(STATUS "${_count} executables, none links ${_forbidden}")
