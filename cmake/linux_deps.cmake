# The Linux build links curl and libarchive statically, from the prefix that
# scripts/linux-deps.sh builds into QUILLNET_LINUX_DEPS/current (default
# /var/cache/quillnet-linux-deps/current): HTTP and HTTPS only, zip and tar.gz only, on
# Debian's shared OpenSSL and zlib. Debian's shared libcurl and libarchive would bring some
# 35 shared objects more, and the dynamic loader's work on them would be most of the start.
#
# Without the prefix the build falls back to Debian's shared packages (it says so); the
# scripts that build the project run scripts/linux-deps.sh first.
if(NOT QUILLNET_LINUX_PREFIX)
  if(DEFINED ENV{QUILLNET_LINUX_DEPS} AND NOT "$ENV{QUILLNET_LINUX_DEPS}" STREQUAL "")
    set(QUILLNET_LINUX_PREFIX "$ENV{QUILLNET_LINUX_DEPS}/current")
  else()
    set(QUILLNET_LINUX_PREFIX /var/cache/quillnet-linux-deps/current)
  endif()
endif()
set(QUILLNET_LINUX_PREFIX "${QUILLNET_LINUX_PREFIX}" CACHE PATH
    "Prefix of the static curl and libarchive (made by scripts/linux-deps.sh)")

if(EXISTS "${QUILLNET_LINUX_PREFIX}/.complete")
  set(QUILLNET_STATIC_DEPS ON)
  # The prefix's pkg-config files come first; they name Debian's for OpenSSL and zlib.
  set(ENV{PKG_CONFIG_PATH} "${QUILLNET_LINUX_PREFIX}/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")
  message(STATUS "curl and libarchive: static, from ${QUILLNET_LINUX_PREFIX}")
else()
  set(QUILLNET_STATIC_DEPS OFF)
  message(WARNING "No static curl and libarchive in ${QUILLNET_LINUX_PREFIX}: linking Debian's "
                  "shared ones, which load about 35 more shared objects at start. Run "
                  "scripts/linux-deps.sh (as root) to build them.")
endif()
# The answer pkg-config gave last time is cached; whether the prefix exists may have
# changed since (the first build of a machine, a new key), so ask again on every configure.
# The libraries it found are cached too.
get_property(_cached DIRECTORY PROPERTY CACHE_VARIABLES)
foreach(_var IN LISTS _cached)
  if(_var MATCHES "^(__pkg_config_checked_|pkgcfg_lib_)(CURL|LIBARCHIVE)(_|$)")
    unset(${_var} CACHE)
  endif()
endforeach()
