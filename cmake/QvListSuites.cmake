# Run in script mode after a test binary is linked: asks the binary for its
# cases (--gtest_list_tests) and writes the names of its test suites to
# `out` as `set(qv_suites ...)`, for the CTest file that adds one test per
# suite (qv_suite_tests in QvTargets.cmake).
# Inputs: binary, out.
execute_process(COMMAND "${binary}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result
  TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${binary} --gtest_list_tests failed (${result}):\n${listing}\n${errors}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  # Suites start at the line's beginning and end with a dot; a typed or
  # value-parameterised suite carries a comment after it.
  if(line MATCHES "^([^ #]+)\\.( +#.*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "${binary} lists no test suite:\n${listing}")
endif()
file(WRITE "${out}.new" "set(qv_suites [==[${suites}]==])\n")
file(COPY_FILE "${out}.new" "${out}" ONLY_IF_DIFFERENT)
file(REMOVE "${out}.new")
