# Run by add_gtest_suites after a test executable is linked: writes OUT, the ctest
# entries of EXE's suites (see GTestSuites.cmake). -DEXE= -DOUT= -DFOLDER= -DWORKING_DIR=
execute_process(COMMAND ${EXE} --gtest_list_tests
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${result}):\n${errors}")
endif()

# Suites start in the first column and end in '.' (a typed or parameterised one may
# carry "  # TypeParam = ..." after it); their cases are indented.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "${EXE} lists no test suites")
endif()

set(content "")
foreach(suite IN LISTS suites)
  string(APPEND content
         "add_test([==[${FOLDER}/${suite}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
         "set_tests_properties([==[${FOLDER}/${suite}]==] PROPERTIES LABELS ${FOLDER}"
         " SKIP_RETURN_CODE 77 WORKING_DIRECTORY [==[${WORKING_DIR}]==])\n")
endforeach()
file(WRITE ${OUT}.new "${content}")
# Unchanged lists keep their time stamp.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.new ${OUT})
file(REMOVE ${OUT}.new)
