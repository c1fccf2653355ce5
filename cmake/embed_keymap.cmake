# Writes the shipped keymap (examples/orkal.ini) into a C++ source file as an
# array of its bytes, so that the program carries the very file the
# repository ships and the two cannot drift apart. The build runs it
# whenever the keymap changes:
#   cmake -DINPUT=<orkal.ini> -DOUTPUT=<file.cpp> -P cmake/embed_keymap.cmake
if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DINPUT=<orkal.ini> -DOUTPUT=<file.cpp> -P embed_keymap.cmake")
endif()
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
# Sixteen bytes a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUTPUT}.new
  "// Made by cmake/embed_keymap.cmake from examples/orkal.ini: edit that file.\n"
  "#include \"app/orkal_shell.h\"\n\n"
  "const char orkal_shipped_keymap[] = {\n    ${bytes}0};\n"
  "const unsigned long orkal_shipped_keymap_size = ${size};\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
