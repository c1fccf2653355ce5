# Keeps the subsystem folders in their order: a file in src/<folder>/ or
# include/<folder>/ includes headers of its own folder and of the folders
# listed for it below, always as "<folder>/<name>.h", and only the GL layer
# and the GLUT window include GL, GLU or GLUT headers. Fails with one line per
# offending include ("src/base/x.cpp:3: base may not include app: ...").
#   cmake -DSOURCE_DIR=<root> -P tests/layers.cmake
cmake_minimum_required(VERSION 3.20)

# The folders, lowest first, and the folders each may include besides itself.
set(layers base geom cli server model nvm view cmd gl app)
set(uses_base "")
set(uses_geom base)
set(uses_cli base)
set(uses_server base)
set(uses_model base geom)
set(uses_nvm base geom model)
set(uses_view base geom model nvm)
set(uses_cmd base geom cli server model nvm view)
set(uses_gl base geom model nvm view)
set(uses_app base geom cli server model nvm view cmd gl)

# Where GL, GLU and GLUT headers may be included: these folders and files.
set(gl_folders gl)
set(gl_files src/app/orkal_glut.cpp)
set(gl_header_regex "^(GL|GLES[0-9]*|GLUT)/")
list(TRANSFORM gl_folders APPEND / OUTPUT_VARIABLE gl_places)
list(APPEND gl_places ${gl_files})
list(JOIN gl_places " and " gl_places)

# Included with LAYERS_TABLE_ONLY set, this file only defines the table above.
if(LAYERS_TABLE_ONLY)
  return()
endif()
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<source root> -P layers.cmake")
endif()

set(problems "")

# The table itself: every folder it lists is laid out lower than the folders
# that use it (so no two folders include each other), and every folder named
# exists under src/ or include/.
set(seen "")
foreach(layer IN LISTS layers)
  if(NOT DEFINED uses_${layer})
    list(APPEND problems "tests/layers.cmake: ${layer} has no uses_${layer} line")
  endif()
  foreach(used IN LISTS uses_${layer})
    if(NOT used IN_LIST seen)
      list(APPEND problems "tests/layers.cmake: ${layer} may include ${used}, which is not listed before it")
    endif()
  endforeach()
  list(APPEND seen ${layer})
  if(NOT IS_DIRECTORY ${SOURCE_DIR}/src/${layer} AND NOT IS_DIRECTORY ${SOURCE_DIR}/include/${layer})
    list(APPEND problems "tests/layers.cmake: ${layer} has no folder src/${layer} or include/${layer}")
  endif()
endforeach()

# Every folder on disk is in the table, and every file is in a folder.
foreach(top src include)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${top}/*)
  foreach(entry IN LISTS entries)
    get_filename_component(name ${entry} NAME)
    if(IS_DIRECTORY ${SOURCE_DIR}/${entry})
      if(NOT name IN_LIST layers)
        list(APPEND problems "${entry}: folder missing from the layer table in tests/layers.cmake")
      endif()
    elseif(name MATCHES "\\.(cpp|h)$")
      list(APPEND problems "${entry}: outside a subsystem folder (${top}/<folder>/${name})")
    endif()
  endforeach()
endforeach()

file(GLOB files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/*/*.cpp ${SOURCE_DIR}/include/*/*.h)
list(SORT files)
foreach(file IN LISTS files)
  string(REGEX REPLACE "^[^/]+/([^/]+)/.*" "\\1" folder "${file}")
  if(NOT folder IN_LIST layers)
    continue()  # reported above
  endif()
  set(may_use_gl OFF)
  if(folder IN_LIST gl_folders OR file IN_LIST gl_files)
    set(may_use_gl ON)
  endif()

  # One list element per line: the characters that CMake lists treat
  # specially go first, since only include lines are looked at.
  file(READ ${SOURCE_DIR}/${file} text)
  string(REGEX REPLACE "[][\\;]" "_" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]*)[>\"]")
      continue()
    endif()
    set(quoted OFF)
    if(CMAKE_MATCH_1 STREQUAL "\"")
      set(quoted ON)
    endif()
    set(path "${CMAKE_MATCH_2}")
    if(NOT quoted)
      set(shown "#include <${path}>")
    else()
      set(shown "#include \"${path}\"")
    endif()
    set(where "${file}:${number}")
    string(REGEX MATCH "^[^/]*" used "${path}")
    if(path MATCHES "${gl_header_regex}")
      if(NOT may_use_gl)
        list(APPEND problems "${where}: only ${gl_places} may include GL, GLU or GLUT headers: ${shown}")
      endif()
    elseif(quoted AND NOT path MATCHES "/")
      list(APPEND problems "${where}: include names no folder (write \"<folder>/${path}\"): ${shown}")
    elseif(quoted AND NOT used IN_LIST layers)
      list(APPEND problems "${where}: ${used} is not a folder of src/ or include/: ${shown}")
    elseif(used IN_LIST layers AND NOT used STREQUAL folder AND NOT used IN_LIST uses_${folder})
      list(APPEND problems "${where}: ${folder} may not include ${used}: ${shown}")
    endif()
  endforeach()
endforeach()

if(problems)
  list(LENGTH problems count)
  string(REPLACE ";" "\n" report "${problems}")
  message("${report}")
  message(FATAL_ERROR "layers: ${count} problem(s) listed above; tests/layers.cmake says what each folder may include")
endif()
