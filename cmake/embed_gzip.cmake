# Run as a script (cmake -P): writes OUTPUT, a C++ source that defines desktop::packed_ui_files()
# over each of FILES (names separated by commas, below FOLDER) compressed with gzip. gzip -n leaves
# names and times out, so the same files always give the same source.
if(NOT OUTPUT OR NOT FOLDER OR NOT FILES)
  message(FATAL_ERROR "embed_gzip needs OUTPUT, FOLDER and FILES")
endif()
find_program(GZIP gzip REQUIRED)
string(REPLACE "," ";" names "${FILES}")

set(arrays "")
set(rows "")
set(index 0)
foreach(name ${names})
  set(packed "${OUTPUT}.${index}.gz")
  execute_process(COMMAND ${GZIP} -9 -n -c "${FOLDER}/${name}" OUTPUT_FILE "${packed}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip could not pack ${FOLDER}/${name}")
  endif()
  file(READ "${packed}" hex HEX)
  file(REMOVE "${packed}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "constexpr unsigned char file_${index}[] = {\n    ${bytes}\n};\n")
  string(APPEND rows "    {\"/${name}\", file_${index}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.new" "// Made by the build from desktop/ui/: do not edit.
#include \"ui_files.hpp\"

namespace desktop {
namespace {
${arrays}
constexpr PackedUiFile packed[] = {
${rows}};
}  // namespace

std::span<const PackedUiFile> packed_ui_files() { return packed; }

}  // namespace desktop
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
