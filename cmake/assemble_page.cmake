# Puts the control page together from its sources into the one document the program serves.
# Usage: cmake -DSRC=ui/src -DOUT=index.html -DBOT_URL=... -DAPI_BASE=...
#              -DPAIR_URL=... -DRESOLVER_FAMILY=... -DAPP_VERSION=... -P assemble_page.cmake
#
# The script is i18n/*.js (in the order of the language list), format.js and the files of app/
# (in the order of APP_PARTS), wrapped in one function; the style is style.css. Both go inline into index.html, and the
# Content-Security-Policy in its head names them by their SHA-256, so the browser runs this
# script and applies this style and nothing else.

set(LANGS ru en fa zh tr es de ar pt fr id hi vi uz)
# The page's behaviour, one file per tab or concern, sharing the one function's scope: base
# (state and helpers) first, main (wiring and start) last. A file's top-level statements run
# in this order, so they may only use what the files before them define.
set(APP_PARTS base api lists vlist lang poll render home servers account renew settings split tools main)

# base64 of the raw digest whose hexadecimal form is given (CSP source hashes want base64).
function(hex_to_base64 hex out)
  set(abc "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" n)
  set(res "")
  set(i 0)
  while(i LESS n)
    math(EXPR left "${n} - ${i}")
    if(left GREATER_EQUAL 6)
      string(SUBSTRING "${hex}" ${i} 6 chunk)
      set(pad "")
    elseif(left EQUAL 4)
      string(SUBSTRING "${hex}" ${i} 4 chunk)
      string(APPEND chunk "00")
      set(pad "=")
    else()
      string(SUBSTRING "${hex}" ${i} 2 chunk)
      string(APPEND chunk "0000")
      set(pad "==")
    endif()
    math(EXPR v "0x${chunk}")
    foreach(shift 18 12 6 0)
      math(EXPR idx "(${v} >> ${shift}) & 63")
      string(SUBSTRING "${abc}" ${idx} 1 c)
      string(APPEND res "${c}")
    endforeach()
    # The padding takes the place of the characters that only carry the zero fill.
    string(LENGTH "${res}" rl)
    string(LENGTH "${pad}" pl)
    math(EXPR keep "${rl} - ${pl}")
    string(SUBSTRING "${res}" 0 ${keep} res)
    string(APPEND res "${pad}")
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${res}" PARENT_SCOPE)
endfunction()

function(csp_hash text out)
  string(SHA256 hex "${text}")
  hex_to_base64("${hex}" b64)
  set(${out} "'sha256-${b64}'" PARENT_SCOPE)
endfunction()

# The browser hashes the text after HTML's own line-end normalisation, so a checkout with
# CR LF line ends must be hashed with LF ones.
function(read_source path out)
  file(READ "${path}" text)
  string(REPLACE "\r\n" "\n" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

read_source("${SRC}/index.html" page)
read_source("${SRC}/style.css" style)
read_source("${SRC}/format.js" format)
# Every file of app/ is listed once, and every part listed is there: a file left out would
# drop its functions from the page without a word.
file(GLOB app_files RELATIVE "${SRC}/app" "${SRC}/app/*.js")
set(app_unlisted "")
foreach(file IN LISTS app_files)
  string(REGEX REPLACE "\\.js$" "" part "${file}")
  list(FIND APP_PARTS "${part}" at)
  if(at EQUAL -1)
    list(APPEND app_unlisted "${file}")
  endif()
endforeach()
set(app_missing "")
foreach(part IN LISTS APP_PARTS)
  if(NOT EXISTS "${SRC}/app/${part}.js")
    list(APPEND app_missing "${part}.js")
  endif()
endforeach()
if(app_unlisted OR app_missing)
  message(FATAL_ERROR "ui/src/app: not in APP_PARTS: ${app_unlisted}; listed but missing: ${app_missing}")
endif()
set(app "")
foreach(part IN LISTS APP_PARTS)
  read_source("${SRC}/app/${part}.js" text)
  string(APPEND app "${text}")
endforeach()

set(script "(() => {\n\"use strict\";\nconst I18N = {};\n")
foreach(lang IN LISTS LANGS)
  read_source("${SRC}/i18n/${lang}.js" texts)
  string(APPEND script "${texts}")
endforeach()
string(APPEND script "${format}${app}})();\n")

# Addresses that are settings of the build.
foreach(name BOT_URL API_BASE PAIR_URL RESOLVER_FAMILY)
  string(REPLACE "@${name}@" "${${name}}" script "${script}")
endforeach()

# The sources are written to be read; the served copy drops what only a reader needs:
# indentation, comment lines and blank lines. No text of the page spans lines (the script has
# no template literals, no element keeps its source's spacing), so nothing shown changes.
function(compact text kind out)
  string(REGEX REPLACE "\n[ \t]+" "\n" text "${text}")
  if(kind STREQUAL "js")
    string(REGEX REPLACE "\n//[^\n]*" "" text "${text}")
  elseif(kind STREQUAL "css")
    string(REGEX REPLACE "/\\*[^*]*\\*/" "" text "${text}")
  elseif(kind STREQUAL "html")
    string(REGEX REPLACE "\n<!--[^-]*-->" "" text "${text}")
  endif()
  string(REGEX REPLACE "\n\n+" "\n" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
compact("${script}" js script)
compact("${style}" css style)
compact("${page}" html page)

foreach(bad "</script" "</style")
  string(FIND "${script}${style}" "${bad}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the page's script or style contains ${bad}")
  endif()
endforeach()

csp_hash("${script}" script_hash)
csp_hash("${style}" style_hash)
# Direct service calls go to the service's addresses, which the profile may name (the web
# cabinet's host), so fetches may go to any https address; nothing else leaves the program.
set(csp "default-src 'none'; script-src ${script_hash}; style-src ${style_hash}; img-src 'self'; connect-src 'self' https:; base-uri 'none'; form-action 'none'")

string(REPLACE "@CSP@" "${csp}" page "${page}")
# Before the first answer from the program the badge shows the version it was built as.
# (The name goes through a variable: a literal "@NAME@" would itself be expanded here.)
foreach(name APP_VERSION)
  string(REPLACE "@${name}@" "${${name}}" page "${page}")
endforeach()
string(REPLACE "@STYLE@" "${style}" page "${page}")
string(REPLACE "@SCRIPT@" "${script}" page "${page}")

file(WRITE "${OUT}.tmp" "${page}")
file(RENAME "${OUT}.tmp" "${OUT}")
