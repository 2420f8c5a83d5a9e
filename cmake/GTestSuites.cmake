# The ctest entries of a GoogleTest executable: its suites, several to an entry,
# each entry one process run with --gtest_filter=SUITE.*:SUITE.*:... Under the
# sanitizers a process costs a fifth of a second or so to start and to end (the
# leak check at exit scans every global), so the many short suites share a few
# processes, and only the suites that take long have one of their own, so that
# ctest -j spreads them over the cores. ctest's output still names a failing case
# (GoogleTest prints it).
#
# An entry is named FOLDER/SUITE, or FOLDER/SUITE:SUITE:... for the suites it runs,
# so `ctest -R SUITE` (with `-L FOLDER` where two folders have a suite of that name)
# still selects the entry that holds SUITE, with the suites it shares a process
# with. One suite alone, or one case, runs from the executable:
#   build/tests/FOLDER_tests --gtest_filter='SUITE.*'
#
# Per executable, as target properties:
#   GTEST_ENTRY_ALONE     suites with an entry of their own: the long ones, and those
#                         that skip (a set of them joined by ':' shares one entry),
#                         since an entry reports itself skipped only when every
#                         case it ran was skipped
#   GTEST_ENTRY_PER_CASE  suites whose cases are each long (a sweep over every
#                         built-in board, say), run a case per entry, named
#                         FOLDER/SUITE.CASE
#   GTEST_SHARED_ENTRIES  how many entries the other suites are spread over, in
#                         listed order with about as many cases each (default 1)
#
# The list is taken after each link (--gtest_list_tests) into a file that ctest
# includes; an executable not built yet shows as one NOT_BUILT entry.
#
# The executable must use tests/common/gtest_main.cpp, which exits with 77 when
# every case it ran was skipped, so such an entry reports itself skipped.

set(GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GTestSuitesList.cmake)

function(add_gtest_suites target folder)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${target}> -DOUT=${list_file} -DFOLDER=${folder}
            -DWORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
            "-DPER_CASE=$<JOIN:$<TARGET_PROPERTY:${target},GTEST_ENTRY_PER_CASE>,$<COMMA>>"
            "-DALONE=$<JOIN:$<TARGET_PROPERTY:${target},GTEST_ENTRY_ALONE>,$<COMMA>>"
            -DSHARED=$<TARGET_PROPERTY:${target},GTEST_SHARED_ENTRIES>
            -P ${GTEST_SUITES_SCRIPT}
    BYPRODUCTS ${list_file}
    VERBATIM)
  # A change to the list's script relinks, and so lists again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${GTEST_SUITES_SCRIPT})
  file(WRITE ${include_file}
       "if(EXISTS \"${list_file}\")\n"
       "  include(\"${list_file}\")\n"
       "else()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
