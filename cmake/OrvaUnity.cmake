# orva_unity_sources(<out-var> <name> [KIND <kind>] FILES <file>...)
#
# Writes the unity sources of FILES (absolute paths under src/) into <build>/unity/<name> with
# cmake/unity_groups.py and sets <out-var> to them. Without KIND the files are split into "numeric"
# ones and "glue", which compiles with ORVA_GLUE_OPTIMIZATION. The sources are written again when a
# file, a project header or the script changes: a change may rename a helper or move a file to
# another group. With ORVA_UNITY_BUILD off each file compiles alone.
function(orva_unity_sources out_var name)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "KIND" "FILES")
  set(budget 0)
  if(ORVA_UNITY_BUILD)
    set(budget ${ORVA_UNITY_LINES})
  endif()
  set(kind_args)
  if(ARG_KIND)
    set(kind_args --kind ${ARG_KIND})
  endif()
  list(TRANSFORM ARG_FILES REPLACE "^${PROJECT_SOURCE_DIR}/src/" "" OUTPUT_VARIABLE relative)
  execute_process(
    COMMAND ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/unity_groups.py ${kind_args}
            ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/unity/${name} ${budget} ${relative}
    OUTPUT_VARIABLE lines RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake/unity_groups.py failed (${rc}) for ${name}")
  endif()
  file(GLOB_RECURSE headers ${PROJECT_SOURCE_DIR}/src/*.hpp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/cmake/unity_groups.py ${ARG_FILES} ${headers})
  # One "kind;path" line per unity source: a list of kinds and paths.
  string(REPLACE "\n" ";" lines "${lines}")
  set(sources)
  while(lines)
    list(POP_FRONT lines kind path)
    list(APPEND sources ${path})
    if(kind STREQUAL "glue")
      set_source_files_properties(${path} PROPERTIES COMPILE_OPTIONS "${ORVA_GLUE_OPTIMIZATION}")
    endif()
  endwhile()
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()
