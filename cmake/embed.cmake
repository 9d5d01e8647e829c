# Turns one file into a C++ source that defines a constant byte array.
# Usage: cmake -DIN=file -DOUT=file.cpp -DNAME=symbol -P embed.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.\n#include <cstddef>\n#include <string_view>\n\nnamespace quillnet::ui {\nnamespace {\nconstexpr unsigned char kData[] = {\n${bytes}0};\n}  // namespace\nstd::string_view ${NAME}() {\n  return {reinterpret_cast<const char*>(kData), ${size}};\n}\n}  // namespace quillnet::ui\n")
file(RENAME "${OUT}.tmp" "${OUT}")
