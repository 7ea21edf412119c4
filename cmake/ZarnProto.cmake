# zarn_add_proto_library(<target> <file.proto>...)
# Generates the lite message classes at build time with the packaged protoc, post-processes
# them (see ProtoPostProcess.cmake) and builds a static, position-independent library whose
# include root is the generated folder (include "zarn_dev.pb.h").
find_package(Protobuf 3.21 REQUIRED)

function(zarn_add_proto_library target)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/gen")
  file(MAKE_DIRECTORY "${out_dir}")
  set(sources "")
  foreach(proto ${ARGN})
    get_filename_component(abs "${proto}" ABSOLUTE)
    get_filename_component(dir "${abs}" DIRECTORY)
    get_filename_component(name "${proto}" NAME_WE)
    set(cc "${out_dir}/${name}.pb.cc")
    set(h "${out_dir}/${name}.pb.h")
    add_custom_command(
      OUTPUT "${cc}" "${h}"
      COMMAND protobuf::protoc --cpp_out=${out_dir} -I ${dir} ${abs}
      COMMAND ${CMAKE_COMMAND} -DPB_CC=${cc} -P ${PROJECT_SOURCE_DIR}/cmake/ProtoPostProcess.cmake
      DEPENDS "${abs}" protobuf::protoc ${PROJECT_SOURCE_DIR}/cmake/ProtoPostProcess.cmake
      COMMENT "Generating ${name}.pb.cc"
      VERBATIM)
    list(APPEND sources "${cc}" "${h}")
  endforeach()
  add_library(${target} STATIC ${sources})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${target} SYSTEM PUBLIC "${out_dir}")
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf-lite)
  # Generated code is not ours to warn about.
  target_compile_options(${target} PRIVATE -w)
endfunction()
