# Writes the source file that names the commit the binary is built from. Run at every
# build; the file is rewritten only when the text changes, so an unchanged commit costs no
# recompilation. Outside a git checkout the commit is "unknown"; uncommitted changes to
# tracked files add "-dirty".
#   cmake -DSOURCE_DIR=<checkout> -DOUTPUT=<file.cpp> -P write_build_commit.cmake
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status ERROR_QUIET)
if(NOT status EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
else()
  execute_process(COMMAND git -C "${SOURCE_DIR}" diff --quiet HEAD --
                  RESULT_VARIABLE dirty ERROR_QUIET)
  if(NOT dirty EQUAL 0)
    string(APPEND commit "-dirty")
  endif()
endif()
set(text "// Written by cmake/write_build_commit.cmake at build time.\n#include \"state/build_info.hpp\"\n\nnamespace tidewire {\nstd::string_view build_commit() { return \"${commit}\"; }\n}  // namespace tidewire\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" existing)
endif()
if(NOT existing STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
