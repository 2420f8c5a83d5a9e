# One ctest entry per GoogleTest suite of an executable, named FOLDER/SUITE and run
# with --gtest_filter=SUITE.*: a process per suite rather than per case, which is
# most of what the suite used to spend. ctest's output still names a failing case
# (GoogleTest prints it), and `ctest -R` selects by suite.
#
# The list is taken after each link (--gtest_list_tests) into a file that ctest
# includes; an executable not built yet shows as one NOT_BUILT entry.
#
# The executable must use tests/common/gtest_main.cpp, which exits with 77 when
# every case it ran was skipped, so such an entry reports itself skipped.
#
# A suite whose cases are each long (a sweep over every built-in board, say) can
# be run a case per entry instead, named FOLDER/SUITE.CASE, so that ctest -j
# spreads it over the cores: list it in the executable's GTEST_ENTRY_PER_CASE
# property.

set(GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GTestSuitesList.cmake)

function(add_gtest_suites target folder)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${target}> -DOUT=${list_file} -DFOLDER=${folder}
            -DWORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
            "-DPER_CASE=$<JOIN:$<TARGET_PROPERTY:${target},GTEST_ENTRY_PER_CASE>,$<COMMA>>"
            -P ${GTEST_SUITES_SCRIPT}
    BYPRODUCTS ${list_file}
    VERBATIM)
  file(WRITE ${include_file}
       "if(EXISTS \"${list_file}\")\n"
       "  include(\"${list_file}\")\n"
       "else()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
