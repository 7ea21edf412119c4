# Runs the suite's log scanner on a directory with one planted secret: it must fail and name it.
# cmake -DSCANNER=<log_secret_scan> -DDIR=<scratch directory> -P planted_log_scan.cmake
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
file(WRITE "${DIR}/clean.Suite.Case.log" "token length = 23\n")
# The device token of the tests, in Base64.
file(WRITE "${DIR}/leaky.Suite.Case.log" "Init, token = dG9rZW4tb2YtdGhlLWFwcC1TRUNSRVQ=\n")
execute_process(COMMAND "${SCANNER}" "${DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
file(REMOVE_RECURSE "${DIR}")
if(NOT rc EQUAL 1 OR NOT out MATCHES "leaky.Suite.Case.log: device token \\(Base64\\)"
   OR out MATCHES "clean.Suite.Case.log")
  message(FATAL_ERROR "the scan missed the planted secret (exit ${rc}):\n${out}")
endif()
