# zarn_export_map(<shared library target> SYMBOLS <C functions...> CXX_SYMBOLS <C++ patterns...>
#                 MESSAGES_OF <proto targets...>)
# Links the library with a version script that exports exactly the given C functions, the C++
# names of the given patterns (as in a version script: "ns::Class::*") and the message classes of
# the given proto libraries (made with zarn_add_proto_library(... EXPORTED)):
# their members, type data, default instances, arena factories and enum helpers. Everything else
# the compiler left visible stays inside: instances of the C++ library's templates (its headers
# force default visibility) and the type data of the platform libraries' interfaces. The script
# is written at configure time from the schemas, so it follows them.
function(zarn_export_map target)
  cmake_parse_arguments(ARG "" "" "SYMBOLS;CXX_SYMBOLS;MESSAGES_OF" ${ARGN})
  set(globals "")
  foreach(symbol ${ARG_SYMBOLS})
    string(APPEND globals "    ${symbol};\n")
  endforeach()
  # In C++ patterns "?" stands for the characters a pattern may not hold (spaces, "<", ">").
  set(cxx "")
  foreach(pattern ${ARG_CXX_SYMBOLS})
    string(APPEND cxx "      ${pattern};\n")
  endforeach()
  foreach(library ${ARG_MESSAGES_OF})
    get_target_property(types ${library} ZARN_EXPORTED_TYPES)
    get_target_property(tables ${library} ZARN_EXPORTED_TABLES)
    foreach(type ${types})
      # A type of a package is a C++ name (ns::Type), and so is its default instance.
      if(type MATCHES "^(.*::)([A-Za-z0-9_]+)$")
        string(APPEND cxx "      ${CMAKE_MATCH_1}_${CMAKE_MATCH_2}_default_instance_;\n")
      else()
        string(APPEND globals "    _${type}_default_instance_;\n")
      endif()
      string(APPEND cxx "      ${type}::*;\n      ${type}_*;\n"
                        "      typeinfo?for?${type};\n      typeinfo?name?for?${type};\n"
                        "      vtable?for?${type};\n"
                        "      ${type}*?google::protobuf::Arena::CreateMaybeMessage?${type}?*;\n")
    endforeach()
    foreach(table ${tables})
      string(APPEND cxx "      ${table}::*;\n")
    endforeach()
  endforeach()
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  file(WRITE "${map}.in"
       "{\n  global:\n${globals}    extern \"C++\" {\n${cxx}    };\n  local: *;\n};\n")
  # Rewritten only when it changed, so that an unchanged script does not relink.
  configure_file("${map}.in" "${map}" COPYONLY)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map}")
endfunction()
