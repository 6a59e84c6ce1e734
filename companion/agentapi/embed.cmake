# Writes OUTPUT, a C++ file that defines agentapi::embedded::SYMBOL as the exact
# bytes of INPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "#include \"companion/agentapi/embedded.h\"\n"
  "namespace agentapi::embedded {\n"
  "static const char kBytes[${size}] = {${bytes}};\n"
  "const std::string_view ${SYMBOL}(kBytes, ${size});\n"
  "}  // namespace agentapi::embedded\n")
