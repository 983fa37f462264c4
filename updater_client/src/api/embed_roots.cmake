# Writes OUTPUT, a C++ source holding the bytes of INPUT (the CA bundle) as
# kBuiltinRootCertificates. Run with cmake -P at build time.
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "CA bundle ${INPUT} is missing (Debian package ca-certificates)")
endif()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
if(size EQUAL 0)
  message(FATAL_ERROR "CA bundle ${INPUT} is empty")
endif()
# Sixteen bytes a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace updater_client::api {\n\n"
  "extern const unsigned char kBuiltinRootCertificates[];\n"
  "extern const std::size_t kBuiltinRootCertificatesSize;\n\n"
  "const unsigned char kBuiltinRootCertificates[] = {\n${bytes}\n};\n"
  "const std::size_t kBuiltinRootCertificatesSize = ${size};\n\n"
  "}  // namespace updater_client::api\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
