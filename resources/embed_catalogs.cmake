# cmake -DCATALOG_DIR=<dir> -DCATALOGS=<table/lang,...> -DOUTPUT=<file.cpp> -P embed_catalogs.cmake
# Writes a C++ source that holds each compiled catalog <dir>/<table>/<lang>.mo as a byte array and lists
# them for the loader in protocol/localization.cpp.

string(REPLACE "," ";" catalogs "${CATALOGS}")

set(arrays "")
set(entries "")
set(index 0)
foreach(catalog IN LISTS catalogs)
  string(REPLACE "/" ";" parts "${catalog}")
  list(GET parts 0 table)
  list(GET parts 1 language)
  file(READ ${CATALOG_DIR}/${catalog}.mo hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x[0-9a-f][0-9a-f]," 16 sixteen)  # CMake regexes have no {n} counts
  string(REGEX REPLACE "(${sixteen})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "const unsigned char kCatalog${index}[] = {\n    ${bytes}\n};\n\n")
  string(APPEND entries "    {\"${table}\", \"${language}\", kCatalog${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(index EQUAL 0)
  set(body "std::span<const EmbeddedCatalog> embeddedCatalogs() { return {}; }\n")
else()
  set(body "const EmbeddedCatalog kCatalogs[] = {\n${entries}};\n\n}  // namespace\n\nstd::span<const EmbeddedCatalog> embeddedCatalogs() { return kCatalogs; }\n")
  set(body "namespace {\n\n${arrays}${body}")
endif()

file(WRITE ${OUTPUT}
"// Generated from resources/l10n by embed_catalogs.cmake; do not edit.\n\n#include \"protocol/localization.h\"\n\nnamespace velorine::protocol::detail {\n\n${body}\n}  // namespace velorine::protocol::detail\n")
