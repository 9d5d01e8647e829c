# The layers of src/ and which layers each may use, written once: the build links each
# layer's library to the libraries of the layers it uses, and check_layers.cmake fails when
# a source file includes a header of a layer it may not use. A layer may use what the
# layers it names may use (the relation is transitive).
#
# A file's layer is its first folder under src/ ("core/token.cpp" is in "core"), except the
# util files named in QUILLNET_UTIL_BASE, which form "util_base": the part of util that does
# no input or output, so that the pure layers above it link no network, TLS or archive
# library. Every other util file is in "util".

set(QUILLNET_LAYERS util_base util core platform service tunnel app ui api tool main)

# util files (without extension) that belong to util_base.
set(QUILLNET_UTIL_BASE
    util/app_version util/build_info util/core_names util/error util/json util/log util/page_address
    util/settings util/strings util/url)

set(QUILLNET_LAYER_USES_util_base "")
set(QUILLNET_LAYER_USES_util util_base)
set(QUILLNET_LAYER_USES_core util_base)
set(QUILLNET_LAYER_USES_platform util)
set(QUILLNET_LAYER_USES_service core util)
set(QUILLNET_LAYER_USES_tunnel service platform)
set(QUILLNET_LAYER_USES_app tunnel)
set(QUILLNET_LAYER_USES_ui "")
set(QUILLNET_LAYER_USES_api app ui)
# The two programs: main.cpp (the folder-less file) and the support tool.
set(QUILLNET_LAYER_USES_tool app)
set(QUILLNET_LAYER_USES_main api)

# Sets `out` to every layer `layer` may use, directly or through another.
function(quillnet_layer_closure layer out)
  set(seen)
  set(todo ${QUILLNET_LAYER_USES_${layer}})
  while(todo)
    list(POP_FRONT todo next)
    if(NOT next IN_LIST seen)
      list(APPEND seen ${next})
      list(APPEND todo ${QUILLNET_LAYER_USES_${next}})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Sets `out` to the layer of `rel`, a path relative to src/ ("util/json.h"), or to the
# empty string for a file that is in no layer.
function(quillnet_layer_of rel out)
  string(REGEX REPLACE "\\.[^./]*$" "" stem "${rel}")
  # Platform halves of util files ("util/socket_windows.inc") go with the file they serve.
  string(REGEX REPLACE "_(windows|linux)$" "" stem "${stem}")
  if(stem IN_LIST QUILLNET_UTIL_BASE)
    set(${out} util_base PARENT_SCOPE)
    return()
  endif()
  if(NOT rel MATCHES "/")
    set(${out} main PARENT_SCOPE)
    return()
  endif()
  string(REGEX MATCH "^[^/]+" top "${rel}")
  if(top IN_LIST QUILLNET_LAYERS)
    set(${out} ${top} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()
