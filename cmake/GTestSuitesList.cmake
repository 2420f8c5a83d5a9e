# Run by add_gtest_suites after a test executable is linked: writes OUT, the ctest
# entries of EXE's suites (see GTestSuites.cmake). -DEXE= -DOUT= -DFOLDER= -DWORKING_DIR=
# -DPER_CASE=SUITE,... (suites run a case per entry)
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${EXE} --gtest_list_tests
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${result}):\n${errors}")
endif()

# Suites start in the first column and end in '.' (a typed or parameterised one may
# carry "  # TypeParam = ..." after it); their cases are indented (a parameterised
# one's followed by "  # GetParam() = ...").
string(REPLACE "," ";" per_case "${PER_CASE}")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(entries "")  # SUITE, or SUITE.CASE for a suite run a case per entry
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite IN_LIST per_case)
      list(APPEND entries "${suite}")
    endif()
  elseif(line MATCHES "^  ([^ #]+)" AND suite IN_LIST per_case)
    list(APPEND entries "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT entries)
  message(FATAL_ERROR "${EXE} lists no test suites")
endif()

set(content "")
foreach(entry IN LISTS entries)
  set(filter "${entry}")
  if(NOT entry MATCHES "\\.")
    set(filter "${entry}.*")
  endif()
  string(APPEND content
         "add_test([==[${FOLDER}/${entry}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n"
         "set_tests_properties([==[${FOLDER}/${entry}]==] PROPERTIES LABELS ${FOLDER}"
         " SKIP_RETURN_CODE 77 WORKING_DIRECTORY [==[${WORKING_DIR}]==])\n")
endforeach()
file(WRITE ${OUT}.new "${content}")
# Unchanged lists keep their time stamp.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.new ${OUT})
file(REMOVE ${OUT}.new)
