# Writes a C++ header holding the bytes of INPUT, unchanged, as a byte array.
#   cmake -DINPUT=<file> -DOUTPUT=<header> -DSYMBOL=<name> -P embed_bytes.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
set(text "// Generated from ${INPUT} when the program is built; do not edit.\n")
string(APPEND text "#pragma once\n#include <cstddef>\n\n")
# A trailing zero keeps the array non-empty for an empty document; it is not part of the text.
string(APPEND text "inline constexpr unsigned char ${SYMBOL}Bytes[] = {\n    ${bytes}0x00};\n")
string(APPEND text "inline constexpr std::size_t ${SYMBOL}Size = ${size};\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
