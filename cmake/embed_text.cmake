# cmake -DIN=<file> -DOUT=<file.cpp> -DNAME=<constant> -DNS=<namespace> -P embed_text.cmake
# Writes a C++ source defining `extern const std::string_view NAME` with the
# file's bytes (a raw string literal).
file(READ ${IN} content)
set(delim "PARLOX_EMBED")
file(WRITE ${OUT} "// Generated from ${IN}\n#include <string_view>\nnamespace ${NS} {\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME} = R\"${delim}(${content})${delim}\";\n}\n")
