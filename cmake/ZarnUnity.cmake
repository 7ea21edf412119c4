# Unity builds: each target's own sources are compiled a few at a time as one file, which parses
# the headers they share (GoogleTest, the generated messages, the runtime's templates) once per
# batch instead of once per file. See docs/contributing.md#unity-builds for what a source file
# must keep to.
#
# A batch holds only files of one VEXO_TAG and VEXO_MAIN_SOURCE (the first `#define` of each in
# the file, or none): a header's templates take the tag of the file whose include expands them,
# so that a batch of mixed tags would log under the wrong one. Files with definitions of their
# own in the build are compiled apart by CMake itself, as are generated files.
option(ZARN_UNITY_BUILD "Compile each target's sources in batches of one file (unity build)" ON)
# What goes in a batch: a library's files, edited seldom, up to 16 in a batch; a program's (tests,
# benchmarks, fuzz targets), where a test file is edited and rebuilt over and over, by size, since
# touching one file recompiles its whole batch: light files share a batch up to a total of
# ZARN_UNITY_PROGRAM_BYTES, and a heavy one (over half of that, or one that instantiates a typed
# test suite, which expands a whole suite of templates) stands alone, so that an edit of a light
# file does not wait on a heavy one.
set(ZARN_UNITY_LIBRARY_BATCH 16 CACHE STRING "Source files per unity batch of a library")
set(ZARN_UNITY_PROGRAM_BYTES 32000 CACHE STRING "Bytes of source per unity batch of a program")

# zarn_unity_build(<target>): groups the target's sources into batches as above.
function(zarn_unity_build target)
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  if(imported OR type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
    return()
  endif()
  set(program OFF)
  if(type STREQUAL "EXECUTABLE")
    set(program ON)
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(groups "")
  foreach(source ${sources})
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
    if(NOT path MATCHES "\\.cc$" OR NOT EXISTS "${path}")
      continue()
    endif()
    file(STRINGS "${path}" tag REGEX "^#define VEXO_TAG " LIMIT_COUNT 1)
    string(REGEX REPLACE "^#define VEXO_TAG \"(.*)\".*" "\\1" tag "${tag}")
    if(tag STREQUAL "")
      set(tag vexo)
    endif()
    file(STRINGS "${path}" main REGEX "^#define VEXO_MAIN_SOURCE " LIMIT_COUNT 1)
    if(NOT main STREQUAL "")
      get_filename_component(main "${main}" NAME_WE)
      string(APPEND tag "_of_${main}")
    endif()
    string(MAKE_C_IDENTIFIER "tag_${tag}" group)
    list(FIND groups ${group} index)
    if(index EQUAL -1)
      list(APPEND groups ${group})
      set(number_${group} 0)
      set(fill_${group} 0)
    endif()
    # A library's n-th file of a tag goes in batch n / batch size of that tag; a program's files
    # fill the tag's batch in order, and one that would overflow it begins the next.
    if(program)
      file(SIZE "${path}" weight)
      file(STRINGS "${path}" typed REGEX "^(INSTANTIATE_TYPED_TEST_SUITE_P|TYPED_TEST_SUITE)\\("
           LIMIT_COUNT 1)
      math(EXPR half "${ZARN_UNITY_PROGRAM_BYTES} / 2")
      if(NOT typed STREQUAL "" OR weight GREATER half)
        set(weight ${ZARN_UNITY_PROGRAM_BYTES})
      endif()
      math(EXPR fill "${fill_${group}} + ${weight}")
      if(fill_${group} GREATER 0 AND fill GREATER ZARN_UNITY_PROGRAM_BYTES)
        math(EXPR number_${group} "${number_${group}} + 1")
        set(fill ${weight})
      endif()
      set(fill_${group} ${fill})
    else()
      math(EXPR number_${group} "${fill_${group}} / ${ZARN_UNITY_LIBRARY_BATCH}")
      math(EXPR fill_${group} "${fill_${group}} + 1")
    endif()
    set_property(SOURCE "${path}" TARGET_DIRECTORY ${target}
                 PROPERTY UNITY_GROUP "${group}_${number_${group}}")
  endforeach()
  # The log statements of a file included by the batch stand one level deeper (see VEXO_SOURCE).
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP
                                             UNITY_BUILD_CODE_BEFORE_INCLUDE "#define VEXO_FILE_LEVEL 1")
endfunction()

# Every target of the folder and the folders below it, once they are all defined.
function(zarn_unity_build_all dir)
  if(NOT ZARN_UNITY_BUILD)
    return()
  endif()
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    zarn_unity_build(${target})
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    zarn_unity_build_all("${subdir}")
  endforeach()
endfunction()
