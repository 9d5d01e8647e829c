# The Windows packages: a per-user installer (NSIS) and a portable zip, both written by
# `cpack` in the windows build folder.
#
# The installer needs no administrator rights: it installs into the user's own programs
# folder (%LOCALAPPDATA%\Programs\Quillnet), which the self-update can write to, and records
# itself under HKCU. Our own NSIS template (cmake/nsis/NSIS.template.in) replaces CPack's:
# that one asks for elevation, builds nsis' 32-bit stub and handles components and PATH
# editing, none of which a single per-user program wants.
set(CPACK_GENERATOR "NSIS;ZIP")
set(CPACK_PACKAGE_FILE_NAME "quillnet-${PROJECT_VERSION}-win64")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Quillnet")
# The build keeps its debug information (RelWithDebInfo); users get the program without it,
# about a tenth of the size.
set(CPACK_STRIP_FILES ON)
set(CPACK_NSIS_PACKAGE_NAME "Quillnet")
set(CPACK_NSIS_DISPLAY_NAME "Quillnet")
# CPack looks for NSIS.template.in on the module path before its own.
list(PREPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}/nsis")
# The template includes the installer's texts from here (every CPACK_ variable reaches it).
set(CPACK_QUILLNET_NSIS_DIR "${CMAKE_CURRENT_LIST_DIR}/nsis")
# The version resource wants four numbers.
set(CPACK_QUILLNET_VERSION4 "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")

# The portable zip also carries a short README; the installer does not need one.
set(CPACK_QUILLNET_PORTABLE_DIR "${CMAKE_CURRENT_BINARY_DIR}/portable")
configure_file("${CMAKE_CURRENT_LIST_DIR}/nsis/portable-README.txt"
               "${CPACK_QUILLNET_PORTABLE_DIR}/README.txt" NEWLINE_STYLE CRLF)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/nsis/cpack_per_generator.cmake")
