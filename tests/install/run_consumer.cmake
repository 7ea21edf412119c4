# Installs the build into a fresh prefix and uses it as an application outside the tree does,
# with the build's own compiler and flags. Called by ctest with -DMODE and:
#   -DBUILD_DIR -DWORK_DIR -DCONSUMER_DIR -DEXAMPLES_DIR -DGENERATOR -DCXX_COMPILER -DCXX_FLAGS
#   -DLINKER_FLAGS -DBUILD_TYPE -DLIBDIR (the install's library folder below the prefix)
#   -DPKG_CONFIG -DRUNTIME_DIRS (the folders of the platform libraries, ";"-separated)
# The platform libraries stand for the closed ones, installed elsewhere, in every mode but
# examples, which runs on the stand-ins alone.
# MODE cmake:      builds the consumer project through find_package(zarn 1.0), told where the
#                  platform libraries are, and runs it; a version of another major, or a newer
#                  one, is not found, and neither is the package when the platform libraries
#                  are neither found nor stood in for, which it says, nor the stand-ins that
#                  examples/ asks for when they are not installed. The default install holds
#                  no stand-in.
# MODE pkg-config: builds the consumer's source with the flags of zarn.pc and runs it.
# MODE abi:        compiles each public header with flags that change the standard library's
#                  layout, which must fail with the header's message, and all of them with
#                  flags that keep it, which must not.
# MODE examples:   installs with the stand-ins, builds examples/ as a project of its own (the
#                  quickstarts, the guide's tasks, the application's own GoogleTest test and the
#                  demo) and a quickstart with the flags of zarn.pc and zarn-standins.pc; each
#                  program lacks no library (ldd) and runs with no environment. The consumer
#                  project, which does not ask for the stand-ins, is not found there: it would
#                  link zarn::zarn without any platform library.

# Runs the command; `expect` is "ok" or "fails". The output goes to the variable `output`.
function(run_expecting expect)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  list(JOIN ARGN " " command)
  if(expect STREQUAL "ok" AND NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${command}\n${out}")
  elseif(expect STREQUAL "fails" AND result EQUAL 0)
    message(FATAL_ERROR "succeeded, but should have failed: ${command}\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

function(run)
  run_expecting(ok ${ARGN})
  set(output "${output}" PARENT_SCOPE)
endfunction()

function(expect_in text needle)
  string(FIND "${text}" "${needle}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "\"${needle}\" not in:\n${text}")
  endif()
endfunction()

# Runs `program` with no library path: the loader finds what it needs from the program alone.
function(run_alone program)
  run(ldd "${program}")
  string(FIND "${output}" "not found" missing)
  if(NOT missing EQUAL -1)
    message(FATAL_ERROR "${program} lacks a library:\n${output}")
  endif()
  run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH "${program}")
  set(output "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")

# The platform libraries are not installed; the linker needs them to check libzarn.so's
# references, the loader to run it, as an application's system would provide them.
list(JOIN RUNTIME_DIRS ":" runtime_path)
set(link_flags "${LINKER_FLAGS}")
foreach(dir ${RUNTIME_DIRS})
  string(APPEND link_flags " -Wl,-rpath-link,${dir}")
endforeach()

if(MODE STREQUAL "cmake")
  file(GLOB_RECURSE standins RELATIVE "${prefix}" "${prefix}/*tandins*" "${prefix}/*qorv_shared*"
       "${prefix}/*zarn_network*" "${prefix}/*fake*")
  if(standins)
    message(FATAL_ERROR "the default install holds stand-ins: ${standins}")
  endif()
  set(build "${WORK_DIR}/build")
  # The package finds the platform libraries itself, and gives the linker their folders.
  set(configure ${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${build}" -G "${GENERATOR}"
      "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
      "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
      "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}")
  # The installed release is 1.0.0: another major version, or a newer minor one, is not it.
  foreach(wanted 2.0 0.9 1.1)
    file(REMOVE_RECURSE "${build}")
    run_expecting(fails ${configure} "-DZARN_VERSION_WANTED=${wanted}")
    expect_in("${output}" "zarnConfig.cmake, version: 1.0.0")
  endforeach()
  # Neither the platform libraries nor the stand-ins: configuring says what is missing and what
  # provides it.
  file(REMOVE_RECURSE "${build}")
  run_expecting(fails ${configure})
  string(REGEX REPLACE "[ \n]+" " " said "${output}")
  foreach(needle "libqorv_shared.so and libzarn_network.so" "--component standins"
                 "CMAKE_LIBRARY_PATH")
    expect_in("${said}" "${needle}")
  endforeach()
  # With the platform libraries but without the stand-ins, an application that asks for them
  # (examples/) is told how to install them.
  file(REMOVE_RECURSE "${build}")
  set(with_platform ${CMAKE_COMMAND} -E env "CMAKE_LIBRARY_PATH=${runtime_path}")
  run_expecting(fails ${with_platform} ${CMAKE_COMMAND} -S "${EXAMPLES_DIR}" -B "${build}"
                -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${prefix}")
  string(REGEX REPLACE "[ \n]+" " " said "${output}")
  expect_in("${said}" "--component standins installs them")
  file(REMOVE_RECURSE "${build}")
  run(${with_platform} ${configure})
  run(${CMAKE_COMMAND} --build "${build}")
  run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${runtime_path}" "${build}/zarn_consumer")
elseif(MODE STREQUAL "pkg-config")
  set(pkg_config ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig"
      "${PKG_CONFIG}")
  run(${pkg_config} --exists --print-errors "zarn >= 1.0")
  run_expecting(fails ${pkg_config} --exists "zarn >= 2.0")
  run(${pkg_config} --cflags zarn)
  separate_arguments(cflags UNIX_COMMAND "${output}")
  run(${pkg_config} --libs zarn)
  separate_arguments(libs UNIX_COMMAND "${output}")
  separate_arguments(link_flags UNIX_COMMAND "${link_flags}")
  set(program "${WORK_DIR}/zarn_consumer")
  run(${CXX_COMPILER} ${cxx_flags} -std=c++17 -Wall -Wextra -Werror ${cflags}
      "${CONSUMER_DIR}/main.cc" -o "${program}" ${link_flags} ${libs})
  # libzarn.so itself is found where the application's system installed it.
  run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${prefix}/${LIBDIR}:${runtime_path}" "${program}")
elseif(MODE STREQUAL "abi")
  file(GLOB_RECURSE headers RELATIVE "${prefix}/include" "${prefix}/include/zarn_*/*.h")
  list(LENGTH headers count)
  if(count LESS 8)
    message(FATAL_ERROR "public headers missing from the install: ${headers}")
  endif()
  set(compiler ${CXX_COMPILER} ${cxx_flags} -std=c++17 -I "${prefix}/include" -x c++)
  # Each header on its own, since an application may include any of them first.
  foreach(header ${headers})
    set(source "${WORK_DIR}/${header}.cc")
    file(WRITE "${source}" "#include \"${header}\"\n")
    foreach(flag_and_message
            "-D_GLIBCXX_DEBUG|_GLIBCXX_DEBUG changes the layout of std::vector"
            "-D_GLIBCXX_USE_CXX11_ABI=0|_GLIBCXX_USE_CXX11_ABI=0 gives the old std::string")
      string(REPLACE "|" ";" flag_and_message "${flag_and_message}")
      list(GET flag_and_message 0 flag)
      list(GET flag_and_message 1 message)
      # The refusal is the preprocessor's: it is enough to run.
      run_expecting(fails ${compiler} -E -o /dev/null ${flag} "${source}")
      expect_in("${output}" "#error \"libzarn: ${message}")
    endforeach()
  endforeach()
  set(all "${WORK_DIR}/all.cc")
  file(WRITE "${all}" "")
  foreach(header ${headers})
    file(APPEND "${all}" "#include \"${header}\"\n")
  endforeach()
  foreach(flag -D_GLIBCXX_ASSERTIONS -D_GLIBCXX_USE_CXX11_ABI=1)
    run(${compiler} -fsyntax-only -Wall -Wextra -Werror ${flag} "${all}")
  endforeach()
elseif(MODE STREQUAL "examples")
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}" --component standins)
  # The stand-in libraries lie in a folder of their own, never beside libzarn.so.
  file(GLOB beside RELATIVE "${prefix}/${LIBDIR}" "${prefix}/${LIBDIR}/*.so*")
  if(NOT beside STREQUAL "libzarn.so")
    message(FATAL_ERROR "beside libzarn.so: ${beside}")
  endif()
  set(build "${WORK_DIR}/build")
  run_expecting(fails ${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}/half_linked"
                -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${prefix}")
  string(REGEX REPLACE "[ \n]+" " " said "${output}")
  foreach(needle "libqorv_shared.so and libzarn_network.so" "COMPONENTS standins"
                 "--component standins")
    expect_in("${said}" "${needle}")
  endforeach()
  run(${CMAKE_COMMAND} -S "${EXAMPLES_DIR}" -B "${build}" -G "${GENERATOR}"
      "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
      "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
      "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}")
  run(${CMAKE_COMMAND} --build "${build}")
  # The application's own test needs GoogleTest, which the build of the tests has found.
  if(NOT EXISTS "${build}/zarn_app_test")
    message(FATAL_ERROR "examples/ built no zarn_app_test: GoogleTest was not found")
  endif()
  foreach(example device_quickstart im_quickstart guide app_test demo)
    run_alone("${build}/zarn_${example}")
  endforeach()
  # The demo waits for its callbacks only: a ready-made reply that the SDK turns down shows in
  # the codes it prints.
  string(REGEX MATCH "[^\n]*(code|error) = -?[1-9][^\n]*" failure "${output}")
  if(failure)
    message(FATAL_ERROR "the demo reports a failure: ${failure}\n${output}")
  endif()
  set(pkg_config ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig"
      "${PKG_CONFIG}")
  run(${pkg_config} --cflags zarn zarn-standins)
  separate_arguments(cflags UNIX_COMMAND "${output}")
  run(${pkg_config} --libs zarn zarn-standins)
  separate_arguments(libs UNIX_COMMAND "${output}")
  separate_arguments(linker_flags UNIX_COMMAND "${LINKER_FLAGS}")
  set(program "${WORK_DIR}/im_quickstart")
  run(${CXX_COMPILER} ${cxx_flags} -std=c++17 -Wall -Wextra -Werror ${cflags}
      "${EXAMPLES_DIR}/im_quickstart.cc" -o "${program}" ${linker_flags} ${libs})
  run_alone("${program}")
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
