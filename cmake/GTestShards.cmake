# The ctest entries of a GoogleTest executable: its cases dealt over a few
# entries by GoogleTest's own sharding (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX:
# case i of the run goes to entry i mod N). The cases of a long suite thus land
# in different entries, which ctest -j runs side by side, and no list of suites
# is kept by hand. Under the sanitizers a process costs a fifth of a second or
# so to start and to end (the leak check at exit scans every global), so an
# entry holds many cases: N is the executable's case count over
# GTEST_CASES_PER_ENTRY, rounded up, taken from its own --gtest_list_tests after
# each link into a file that ctest includes. An executable not built yet shows
# as one NOT_BUILT entry.
#
# Entries are named FOLDER/shard-I-of-N and labelled FOLDER. A failing case is
# named in the entry's output by GoogleTest ("[  FAILED  ] SUITE.CASE") and runs
# alone from the executable: build/tests/FOLDER_tests --gtest_filter=SUITE.CASE
#
# The executable must use tests/common/gtest_main.cpp, which exits with 77 when
# every case it ran was skipped, so such an entry reports itself skipped.
#
#   add_gtest_shards(TARGET FOLDER)
# and, after the link (this file as a script):
#   cmake -DEXE=... -DOUT=... -DFOLDER=... -DWORKING_DIR=... -P GTestShards.cmake

# Cases per entry: about a second of the sanitizer tree's time for the short
# suites, and few enough processes that starting them stays a small share.
set(GTEST_CASES_PER_ENTRY 24)

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(GTEST_SHARDS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

  function(add_gtest_shards target folder)
    set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_shards.cmake)
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
    add_custom_command(
      TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${target}> -DOUT=${list_file} -DFOLDER=${folder}
              -DWORKING_DIR=${CMAKE_CURRENT_BINARY_DIR} -P ${GTEST_SHARDS_SCRIPT}
      BYPRODUCTS ${list_file}
      VERBATIM)
    # A change to this file relinks, and so lists again.
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${GTEST_SHARDS_SCRIPT})
    file(WRITE ${include_file}
         "if(EXISTS \"${list_file}\")\n"
         "  include(\"${list_file}\")\n"
         "else()\n"
         "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  endfunction()
  return()
endif()

cmake_minimum_required(VERSION 3.25)
foreach(var EXE OUT FOLDER WORKING_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "GTestShards: ${var} is not set")
  endif()
endforeach()
execute_process(COMMAND ${EXE} --gtest_list_tests
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${result}):\n${errors}")
endif()

# Suites start in the first column; their cases are indented by two spaces (a
# parameterised one's followed by "  # GetParam() = ...").
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(cases 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^  [^ #]")
    math(EXPR cases "${cases} + 1")
  endif()
endforeach()
if(cases EQUAL 0)
  message(FATAL_ERROR "${EXE} lists no test cases")
endif()

math(EXPR shards "(${cases} + ${GTEST_CASES_PER_ENTRY} - 1) / ${GTEST_CASES_PER_ENTRY}")
set(content "")
foreach(index RANGE 1 ${shards})
  math(EXPR shard_index "${index} - 1")
  set(name "${FOLDER}/shard-${index}-of-${shards}")
  string(APPEND content
         "add_test([==[${name}]==] [==[${EXE}]==])\n"
         "set_tests_properties([==[${name}]==] PROPERTIES LABELS ${FOLDER} SKIP_RETURN_CODE 77"
         " WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
         " ENVIRONMENT [==[GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard_index}]==])\n")
endforeach()
file(WRITE ${OUT}.new "${content}")
# Unchanged lists keep their time stamp.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.new ${OUT})
file(REMOVE ${OUT}.new)
