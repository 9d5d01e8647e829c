# What a user installs: the Debian package on Linux, the per-user installer and the portable
# zip on Windows. `cpack` in a build folder writes them; scripts/release.sh drives both.
set(CPACK_PACKAGE_NAME "quillnet")
set(CPACK_PACKAGE_VENDOR "Quillnet")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop VPN client")
# The program is the whole install: the page is built in and the cores are provisioned at
# run time into the user's data folder.
if(WIN32)
  install(TARGETS quillnet RUNTIME DESTINATION .)
  include(${CMAKE_CURRENT_LIST_DIR}/package_windows.cmake OPTIONAL)
else()
  install(TARGETS quillnet RUNTIME DESTINATION bin)
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quillnet developers <dev@quillnet.example>")
  include(${CMAKE_CURRENT_LIST_DIR}/package_deb.cmake OPTIONAL)
endif()
include(CPack)
