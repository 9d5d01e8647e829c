# Read by cpack once per generator: what only one of the Windows packages carries.
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_INSTALLED_DIRECTORIES "${CPACK_QUILLNET_PORTABLE_DIR};.")
endif()
