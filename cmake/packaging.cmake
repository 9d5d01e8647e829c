# What a user installs: the Debian package on Linux, the per-user installer and the portable
# zip on Windows. `cpack` in a build folder writes them; scripts/release.sh drives both.
set(CPACK_PACKAGE_NAME "quillnet")
set(CPACK_PACKAGE_VENDOR "Quillnet")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop VPN client")
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/package_windows.cmake OPTIONAL)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/package_deb.cmake OPTIONAL)
endif()
include(CPack)
