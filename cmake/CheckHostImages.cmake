# Fails when a host driver image still exports a weak definition: the final link would
# keep one image's copy of it for every image (see LinkHostImage.cmake).
#   cmake -DNM=nm -DOBJECTS=a.o;b.o -P CheckHostImages.cmake
include(${CMAKE_CURRENT_LIST_DIR}/HostImageSymbols.cmake)
set(shared "")
foreach(object ${OBJECTS})
  host_image_symbols(weak "VWu" ${object})
  foreach(symbol ${weak})
    string(APPEND shared "  ${object}: ${symbol}\n")
  endforeach()
endforeach()
if(shared)
  message(FATAL_ERROR "Weak definitions shared between driver images:\n${shared}")
endif()
message(STATUS "Every host driver image keeps its own copies (${OBJECTS})")
