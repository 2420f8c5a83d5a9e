# Fails when a host driver image still exports a weak definition: the final link would
# keep one image's copy of it for every image (see LinkHostImage.cmake).
#   cmake -DNM=nm -DOBJECTS=a.o;b.o -P CheckHostImages.cmake
set(shared "")
foreach(object ${OBJECTS})
  execute_process(COMMAND ${NM} --defined-only --extern-only --format=posix ${object}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "CheckHostImages: ${NM} failed on ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line ${lines})
    if(line MATCHES "^([^ ]+) ([VWu]) ")
      string(APPEND shared "  ${object}: ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
endforeach()
if(shared)
  message(FATAL_ERROR "Weak definitions shared between driver images:\n${shared}")
endif()
message(STATUS "Every host driver image keeps its own copies (${OBJECTS})")
