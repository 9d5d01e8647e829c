# Defaults of the build settings. Every value here can be overridden at configure time
# (-DQUILLNET_...=...) and, at run time, by the JSON file named in QUILLNET_SETTINGS.
set(QUILLNET_ENDPOINTS
    "https://api.quillnet.example;https://backup.quillnet.example;https://quillnet.example;https://quillnet.example:8443;https://203.0.113.10:9443"
    CACHE STRING "The five built-in service base URLs, in order")
set(QUILLNET_MAIN_SITE_HOST "" CACHE STRING "Main site's name (empty: host of the third endpoint)")
set(QUILLNET_CA_FILE "" CACHE STRING "Extra CA bundle for TLS to the service")
set(QUILLNET_CODE_HOST_API "https://api.github.com" CACHE STRING "Code host REST API")
set(QUILLNET_CODE_HOST_WEB "https://github.com" CACHE STRING "Code host web address")
set(QUILLNET_PROBE_URL "http://www.gstatic.com/generate_204" CACHE STRING "End-to-end check URL")
set(QUILLNET_OBSERVATORY_URL "https://www.gstatic.com/generate_204" CACHE STRING "Xray observatory URL")
set(QUILLNET_CHECK_IP_YOUTUBE "https://www.youtube.com/generate_204" CACHE STRING "")
set(QUILLNET_CHECK_IP_CHATGPT "https://chatgpt.com/" CACHE STRING "")
set(QUILLNET_CHECK_IP_TELEGRAM "https://t.me/" CACHE STRING "")
set(QUILLNET_CHECK_IP_GOOGLE "https://www.google.com/generate_204" CACHE STRING "")
set(QUILLNET_RESOLVER_REMOTE "1.1.1.1" CACHE STRING "")
set(QUILLNET_RESOLVER_DIRECT "77.88.8.8" CACHE STRING "")
set(QUILLNET_RESOLVER_FAMILY "1.1.1.3" CACHE STRING "")
set(QUILLNET_RELEASE_PUBLIC_KEY "" CACHE STRING "Ed25519 release key, 64 hex digits")
set(QUILLNET_CORE_SHA256_SINGBOX "" CACHE STRING "SHA-256 of the pinned sing-box executable")
set(QUILLNET_CORE_SHA256_XRAY "" CACHE STRING "SHA-256 of the pinned Xray executable")
set(QUILLNET_BOT_URL "https://t.me/quillnet_example_bot" CACHE STRING "")
set(QUILLNET_HELP_URL "https://quillnet.example/help" CACHE STRING "")

# Render the endpoint list as a C++ initializer.
set(_eps "")
foreach(e IN LISTS QUILLNET_ENDPOINTS)
  string(APPEND _eps "\"${e}\", ")
endforeach()
set(QUILLNET_ENDPOINTS_INIT "${_eps}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
