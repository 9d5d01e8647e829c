# The Debian package: the program in /usr/bin, a menu entry that also opens the program's
# deep links, the logo in the icon theme, AppStream metadata for software centres, and the
# copyright and changelog Debian asks of every package. Included by packaging.cmake on
# Linux, after the program's own install rule.

set(_pkg ${CMAKE_CURRENT_LIST_DIR}/../packaging/linux)
set(_gen ${CMAKE_BINARY_DIR}/packaging/linux)

# The reverse-DNS name of the application: the menu entry's file name and the AppStream id.
set(QUILLNET_APP_ID "example.quillnet.Quillnet" CACHE STRING "The application's reverse-DNS id")
set(QUILLNET_HOMEPAGE "https://quillnet.example" CACHE STRING "The project's home page")

# The deep-link scheme the program takes on its command line, read from where the program
# defines it so the menu entry cannot drift from it.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/core/token.h _scheme_line
     REGEX "kDeepLinkScheme = \"[a-z][a-z0-9+.-]*://\"")
string(REGEX REPLACE ".*kDeepLinkScheme = \"([a-z][a-z0-9+.-]*)://\".*" "\\1"
       QUILLNET_DEEP_LINK_SCHEME "${_scheme_line}")
if(NOT QUILLNET_DEEP_LINK_SCHEME)
  message(FATAL_ERROR "package_deb.cmake: no kDeepLinkScheme in src/core/token.h")
endif()

# Dates of the release notes; SOURCE_DATE_EPOCH, when set, makes them reproducible.
string(TIMESTAMP QUILLNET_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP QUILLNET_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

configure_file(${_pkg}/quillnet.desktop.in ${_gen}/${QUILLNET_APP_ID}.desktop @ONLY)
configure_file(${_pkg}/quillnet.metainfo.xml.in ${_gen}/${QUILLNET_APP_ID}.metainfo.xml @ONLY)
configure_file(${_pkg}/changelog.in ${_gen}/changelog @ONLY)
# Debian wants the changelog and the manual page compressed at the highest level and
# without a time stamp (gzip -n), so that the same text gives the same bytes.
find_program(QUILLNET_GZIP gzip REQUIRED)
execute_process(COMMAND ${QUILLNET_GZIP} -9 -n -c ${_gen}/changelog
                OUTPUT_FILE ${_gen}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${QUILLNET_GZIP} -9 -n -c ${_pkg}/quillnet.1
                OUTPUT_FILE ${_gen}/quillnet.1.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_pkg}/quillnet.1)

install(FILES ${_gen}/${QUILLNET_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${_gen}/${QUILLNET_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${_pkg}/quillnet-256.png DESTINATION share/icons/hicolor/256x256/apps
        RENAME quillnet.png)
install(FILES ${CMAKE_SOURCE_DIR}/ui/logo.png DESTINATION share/icons/hicolor/128x128/apps
        RENAME quillnet.png)
install(FILES ${_pkg}/copyright ${_gen}/changelog.gz DESTINATION share/doc/quillnet)
install(FILES ${_gen}/quillnet.1.gz DESTINATION share/man/man1)
# The program carries its own curl, built for HTTP and HTTPS only and linked in on purpose
# (cmake/linux_deps.cmake): lintian's check for embedded libraries is answered there.
install(FILES ${_pkg}/lintian-overrides DESTINATION share/lintian/overrides RENAME quillnet)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quillnet_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QUILLNET_HOMEPAGE}")
# CPack puts the summary before it as the first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Quillnet connects the computer to the Quillnet VPN service. It runs the
tunnel core, switches the system proxy, keeps the connection healthy and
shows its state on a local page in the browser or an app window.")
# Depends from the libraries the program actually loads (dpkg-shlibdeps): the C and C++
# runtimes, OpenSSL and zlib.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
# Folders the package creates are 0755 whatever the umask of the one who builds it.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
