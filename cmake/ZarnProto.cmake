# zarn_add_proto_library(<target> [EXPORTED] <file.proto>...)
# Generates the lite message classes at build time with the packaged protoc, post-processes
# them (see ProtoPostProcess.cmake) and builds a static, position-independent library whose
# include root is the generated folder (include "zarn_dev.pb.h").
# EXPORTED marks the classes, their default instances and factories with ZARN_PROTO_EXPORT
# (default visibility unless the includer defines it otherwise), for the schemas whose messages
# an application exchanges with libzarn.so, which is otherwise built with hidden symbols.
# The oldest Protocol Buffers the generated code and the installed package (zarnConfig.cmake,
# zarn.pc) accept.
set(ZARN_PROTOBUF_MIN 3.21)
find_package(Protobuf ${ZARN_PROTOBUF_MIN} REQUIRED)

function(zarn_add_proto_library target)
  cmake_parse_arguments(ARG "EXPORTED" "" "" ${ARGN})
  # One folder per target, so that a target exposes only its own headers.
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/gen/${target}")
  set(cpp_out "${out_dir}")
  if(ARG_EXPORTED)
    set(cpp_out "dllexport_decl=ZARN_PROTO_EXPORT:${out_dir}")
  endif()
  file(MAKE_DIRECTORY "${out_dir}")
  set(sources "")
  set(exported_types "")
  set(exported_tables "")
  foreach(proto ${ARG_UNPARSED_ARGUMENTS})
    get_filename_component(abs "${proto}" ABSOLUTE)
    if(ARG_EXPORTED)
      # The top-level types, qualified by the file's package, and the descriptor table of the
      # file, for zarn_export_map.
      file(STRINGS "${abs}" package REGEX "^package [A-Za-z0-9_.]+")
      set(scope "")
      if(package MATCHES "^package ([A-Za-z0-9_.]+)")
        string(REPLACE "." "::" scope "${CMAKE_MATCH_1}::")
      endif()
      file(STRINGS "${abs}" declarations REGEX "^(message|enum) [A-Za-z0-9_]+")
      foreach(declaration ${declarations})
        string(REGEX REPLACE "^(message|enum) ([A-Za-z0-9_]+).*" "\\2" type "${declaration}")
        list(APPEND exported_types "${scope}${type}")
      endforeach()
      get_filename_component(file_name "${proto}" NAME)
      string(REPLACE "_" "_5f" table "${file_name}")
      string(REPLACE "." "_2e" table "${table}")
      list(APPEND exported_tables "TableStruct_${table}")
    endif()
    get_filename_component(dir "${abs}" DIRECTORY)
    get_filename_component(name "${proto}" NAME_WE)
    set(cc "${out_dir}/${name}.pb.cc")
    set(h "${out_dir}/${name}.pb.h")
    add_custom_command(
      OUTPUT "${cc}" "${h}"
      COMMAND protobuf::protoc --cpp_out=${cpp_out} -I ${dir} ${abs}
      COMMAND ${CMAKE_COMMAND} -DPB_CC=${cc} -DPB_H=${h}
              -P ${PROJECT_SOURCE_DIR}/cmake/ProtoPostProcess.cmake
      DEPENDS "${abs}" protobuf::protoc ${PROJECT_SOURCE_DIR}/cmake/ProtoPostProcess.cmake
      COMMENT "Generating ${name}.pb.cc"
      VERBATIM)
    list(APPEND sources "${cc}" "${h}")
  endforeach()
  add_library(${target} STATIC ${sources})
  set_target_properties(${target} PROPERTIES ZARN_EXPORTED_TYPES "${exported_types}"
                                             ZARN_EXPORTED_TABLES "${exported_tables}")
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${target} SYSTEM PUBLIC "${out_dir}")
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf-lite)
  # Generated code is not ours to warn about.
  target_compile_options(${target} PRIVATE -w)
endfunction()
