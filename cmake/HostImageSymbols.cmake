# host_image_symbols(VAR CLASSES FILE...): the global symbols defined in the object files
# whose nm class letter is one of CLASSES (a regex character set such as "VWu"), one per
# list element. Shared by LinkHostImage.cmake and CheckHostImages.cmake.
function(host_image_symbols var classes)
  execute_process(COMMAND ${NM} --defined-only --extern-only --format=posix ${ARGN}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${ARGN}")
  endif()
  set(symbols "")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line ${lines})
    if(line MATCHES "^([^ ]+) ([${classes}]) ")
      list(APPEND symbols "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${var} "${symbols}" PARENT_SCOPE)
endfunction()
