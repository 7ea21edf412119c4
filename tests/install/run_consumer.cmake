# Installs the build into a fresh prefix, builds the consumer project against the installed
# package with the build's own compiler and flags, and runs it. Called by ctest with:
#   -DBUILD_DIR -DWORK_DIR -DCONSUMER_DIR -DGENERATOR -DCXX_COMPILER -DCXX_FLAGS -DLINKER_FLAGS
#   -DBUILD_TYPE -DRUNTIME_DIRS (the folders of the platform libraries, ";"-separated)
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${result}): ${command}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

# The platform libraries are not installed; the linker needs them to check libzarn.so's
# references, the loader to run it, as an application's system would provide them.
list(JOIN RUNTIME_DIRS ":" runtime_path)
set(link_flags "${LINKER_FLAGS}")
foreach(dir ${RUNTIME_DIRS})
  string(APPEND link_flags " -Wl,-rpath-link,${dir}")
endforeach()

set(build "${WORK_DIR}/build")
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${build}" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${link_flags}"
    "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}")
run(${CMAKE_COMMAND} --build "${build}")
run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${runtime_path}" "${build}/zarn_consumer")
