# Fails when a Windows executable imports a DLL that Windows itself does not ship. The
# program is handed out as a single file, so a DLL such as zlib1.dll, libstdc++-6.dll or
# libwinpthread-1.dll would be missing on the user's machine.
#
# Usage: cmake -DOBJDUMP=<mingw objdump> -P check_imports.cmake <exe>...
cmake_minimum_required(VERSION 3.25)

# Windows' own libraries, the C runtime included.
set(_system_dlls
    advapi32 bcrypt crypt32 dnsapi gdi32 iphlpapi kernel32 msvcrt ntdll ole32 oleaut32
    rpcrt4 secur32 shell32 shlwapi user32 userenv version wininet winhttp ws2_32)

if(NOT OBJDUMP)
  message(FATAL_ERROR "OBJDUMP is not set")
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

set(_failed FALSE)
foreach(exe IN LISTS _files)
  execute_process(COMMAND "${OBJDUMP}" -p "${exe}" OUTPUT_VARIABLE _dump
                  RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${exe} failed: ${_err}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" _lines "${_dump}")
  set(_dlls)
  foreach(line IN LISTS _lines)
    string(REGEX REPLACE "^DLL Name: *" "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" dll)
    list(APPEND _dlls "${dll}")
  endforeach()
  if(NOT _dlls)
    message(SEND_ERROR "${exe}: no import found (not a Windows executable?)")
    set(_failed TRUE)
    continue()
  endif()
  list(REMOVE_DUPLICATES _dlls)
  foreach(dll IN LISTS _dlls)
    string(REGEX REPLACE "\\.dll$" "" stem "${dll}")
    if(NOT stem IN_LIST _system_dlls AND NOT stem MATCHES "^api-ms-win-")
      message(SEND_ERROR "${exe} imports ${dll}, which is not among the Windows DLLs listed "
                         "in check_imports.cmake")
      set(_failed TRUE)
    endif()
  endforeach()
  string(REPLACE ";" " " _shown "${_dlls}")
  message(STATUS "${exe}: ${_shown}")
endforeach()
if(_failed)
  message(FATAL_ERROR "an executable needs a DLL that is not part of Windows")
endif()
