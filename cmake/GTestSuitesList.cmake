# Run by add_gtest_suites after a test executable is linked: writes OUT, the ctest
# entries of EXE's suites (see GTestSuites.cmake). -DEXE= -DOUT= -DFOLDER= -DWORKING_DIR=
# -DPER_CASE=SUITE,...        suites run a case per entry
# -DALONE=SUITE[:SUITE...],... suites (or sets of them) with an entry of their own
# -DSHARED=N                  entries the other suites are spread over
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
string(REPLACE "," ";" alone "${ALONE}")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(cases "")  # SUITE.CASE of the suites run a case per entry
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(line MATCHES "^  ([^ #]+)")
    math(EXPR count_${suite} "${count_${suite}} + 1")
    if(suite IN_LIST per_case)
      list(APPEND cases "${suite}.${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "${EXE} lists no test suites")
endif()

# Each entry is a ':'-separated set of suites (GoogleTest's own filter separator),
# or one SUITE.CASE.
set(entries "")
foreach(set IN LISTS alone)
  string(REPLACE ":" ";" members "${set}")
  foreach(member IN LISTS members)
    if(NOT member IN_LIST suites)
      message(FATAL_ERROR "${EXE} has no suite ${member} (GTEST_ENTRY_ALONE)")
    endif()
  endforeach()
  list(APPEND entries "${set}")
endforeach()
list(APPEND entries ${cases})

# The rest, in listed order, cut into SHARED entries of about as many cases each.
string(REPLACE ":" ";" taken "${ALONE}")
string(REPLACE "," ";" taken "${taken}")
list(APPEND taken ${per_case})
set(rest "")
set(total 0)
foreach(suite IN LISTS suites)
  if(NOT suite IN_LIST taken)
    list(APPEND rest "${suite}")
    math(EXPR total "${total} + ${count_${suite}}")
  endif()
endforeach()
if(NOT SHARED)
  set(SHARED 1)
endif()
set(shared "")
set(done 0)
set(part 1)
foreach(suite IN LISTS rest)
  if(NOT shared STREQUAL "")
    string(APPEND shared ":")
  endif()
  string(APPEND shared "${suite}")
  math(EXPR done "${done} + ${count_${suite}}")
  # Close this entry once the entries so far hold their share of all the cases.
  math(EXPR share "${total} * ${part} / ${SHARED}")
  if(part LESS SHARED AND done GREATER_EQUAL share)
    list(APPEND entries "${shared}")
    set(shared "")
    math(EXPR part "${part} + 1")
  endif()
endforeach()
if(NOT shared STREQUAL "")
  list(APPEND entries "${shared}")
endif()

set(content "")
foreach(entry IN LISTS entries)
  if(entry MATCHES "\\.")
    set(filter "${entry}")
  else()
    string(REPLACE ":" ".*:" filter "${entry}.*")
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
