# Writes the viewer's front-end files into a C++ include as string literals
# so they are served from static memory; run at build time whenever one of
# them changes.
#   cmake -DPAGE_DIR=... -DOUTPUT=... -DFILES="a;b;c" -P embed_page_files.cmake
# FILES are names relative to PAGE_DIR, which are also the served names.

set(files ${FILES})
list(SORT files)
set(body "// Generated from src/viewer/page by embed_page_files.cmake; do not edit.\n")
set(table "")
set(index 0)
foreach(name IN LISTS files)
  file(READ "${PAGE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # 32 bytes a line, every byte as a \xNN escape.
  string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
         "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" literal "${hex}")
  string(REGEX REPLACE "\n" "\"\n    \"" literal "${literal}")
  string(APPEND body "inline constexpr char kPageFile${index}[] =\n    \"${literal}\";\n")
  string(APPEND table "    {\"${name}\", std::string_view(kPageFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
list(LENGTH files count)
string(APPEND body "\n// Sorted by name for the lookup by bisection.\n"
                   "inline constexpr std::array<EmbeddedFile, ${count}> kEmbedded{{\n${table}}};\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
