# Runs tests/layers.cmake on small trees written under WORK_DIR: a clean one,
# with every folder of the table including every folder it may, and copies
# of it with one bad file each. The clean tree must pass; each bad one must
# fail naming exactly one problem, at the expected "file:line".
#   cmake -DWORK_DIR=<scratch folder> -P tests/layers_fixtures.cmake
cmake_minimum_required(VERSION 3.20)
if(NOT WORK_DIR)
  message(FATAL_ERROR "usage: cmake -DWORK_DIR=<scratch folder> -P layers_fixtures.cmake")
endif()
set(check ${CMAKE_CURRENT_LIST_DIR}/layers.cmake)
set(LAYERS_TABLE_ONLY ON)
include(${check})

file(REMOVE_RECURSE ${WORK_DIR})

# The clean tree: include/<f>/<f>.h and src/<f>/<f>.cpp per folder, the
# source including its own header and the header of each folder it may use;
# the GL layer and the GLUT window include GL headers.
set(clean ${WORK_DIR}/clean)
foreach(layer IN LISTS layers)
  set(text "#pragma once\n")
  foreach(used IN LISTS uses_${layer})
    string(APPEND text "#include \"${used}/${used}.h\"\n")
  endforeach()
  file(WRITE ${clean}/include/${layer}/${layer}.h "${text}")
  file(WRITE ${clean}/src/${layer}/${layer}.cpp "#include <vector>\n\n#include \"${layer}/${layer}.h\"\n")
endforeach()
foreach(gl_folder IN LISTS gl_folders)
  file(APPEND ${clean}/src/${gl_folder}/${gl_folder}.cpp "#include <GL/gl.h>\n")
endforeach()
foreach(gl_file IN LISTS gl_files)
  file(WRITE ${clean}/${gl_file} "#include <GL/freeglut.h>\n#include <GL/glu.h>\n")
endforeach()

set(failures "")
function(run_check tree)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${check}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(rc ${rc} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

run_check(${clean})
if(NOT rc EQUAL 0)
  list(APPEND failures "the clean tree failed the check:\n${out}")
endif()

# A copy of the clean tree with FILE written as TEXT must fail with one
# problem whose line starts with EXPECT.
function(bad_tree name file text expect)
  set(tree ${WORK_DIR}/${name})
  file(COPY ${clean}/ DESTINATION ${tree})
  file(WRITE ${tree}/${file} "${text}")
  run_check(${tree})
  string(FIND "\n${out}" "\n${expect}" at)
  if(rc EQUAL 0)
    set(failures ${failures} "${name}: the check passed" PARENT_SCOPE)
  elseif(at EQUAL -1)
    set(failures ${failures} "${name}: no line starting \"${expect}\" in:\n${out}" PARENT_SCOPE)
  elseif(NOT out MATCHES "layers: 1 problem")
    set(failures ${failures} "${name}: more than the one problem:\n${out}" PARENT_SCOPE)
  endif()
endfunction()

bad_tree(upward src/base/up.cpp
         "#include <cstdio>\n\n#include \"app/app.h\"\n"
         "src/base/up.cpp:3: base may not include app: #include \"app/app.h\"")
bad_tree(upward_header include/model/up.h
         "#pragma once\n#include \"view/view.h\"\n"
         "include/model/up.h:2: model may not include view: #include \"view/view.h\"")
# Semicolons, brackets and backslashes must not shift the line count.
bad_tree(sideways src/cmd/side.cpp
         "int a; char open = '[';\n#define TWO \\\n  2\n#include \"gl/gl.h\"\n"
         "src/cmd/side.cpp:4: cmd may not include gl: #include \"gl/gl.h\"")
bad_tree(angled_project_header src/geom/angled.cpp
         "#include <model/model.h>\n"
         "src/geom/angled.cpp:1: geom may not include model: #include <model/model.h>")
bad_tree(gl_outside_gl src/view/draw.cpp
         "#include \"view/view.h\"\n  #  include <GL/gl.h>\n"
         "src/view/draw.cpp:2: only gl/ and src/app/orkal_glut.cpp may include GL, GLU or GLUT headers: #include <GL/gl.h>")
bad_tree(glu_in_app_header include/app/window.h
         "#pragma once\n\n\n#include <GL/glu.h>\n"
         "include/app/window.h:4: only gl/ and src/app/orkal_glut.cpp may include GL, GLU or GLUT headers: #include <GL/glu.h>")
bad_tree(no_folder src/nvm/bare.cpp
         "#include \"common.h\"\n"
         "src/nvm/bare.cpp:1: include names no folder (write \"<folder>/common.h\"): #include \"common.h\"")
bad_tree(unknown_folder src/model/tool.cpp
         "#include \"model/model.h\"\n#include \"../tools/cavegen.h\"\n"
         "src/model/tool.cpp:2: .. is not a folder of src/ or include/: #include \"../tools/cavegen.h\"")
bad_tree(folder_not_in_table src/extra/extra.cpp
         "#include \"base/base.h\"\n"
         "src/extra: folder missing from the layer table in tests/layers.cmake")
bad_tree(file_outside_folders src/loose.cpp
         "#include \"base/base.h\"\n"
         "src/loose.cpp: outside a subsystem folder (src/<folder>/loose.cpp)")

if(failures)
  string(REPLACE ";" "\n" report "${failures}")
  message(FATAL_ERROR "the layer check missed:\n${report}")
endif()
message("the layer check passed the clean tree and caught every bad one")
