# Links one driver's host objects into a single relocatable object, as its PE32+
# image is one linked unit: the support library's symbols become local, so every
# image keeps its own copy of the support state (service tables, PCI Express base)
# even though the host build links all drivers into one program.
#   cmake -DOUT=x.o -DLD=ld -DNM=nm -DOBJCOPY=objcopy -DDRIVER_OBJECTS=a.o;b.o -DSUPPORT_OBJECTS=c.o;d.o -P LinkHostImage.cmake
foreach(var OUT LD NM OBJCOPY DRIVER_OBJECTS SUPPORT_OBJECTS)
  if(NOT ${var})
    message(FATAL_ERROR "LinkHostImage: ${var} is not set")
  endif()
endforeach()

get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${LD} -r -o ${OUT}.linked ${DRIVER_OBJECTS} ${SUPPORT_OBJECTS} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "LinkHostImage: ${LD} -r failed for ${OUT}")
endif()

# Strong global definitions of the support library (weak ones, from inline functions and
# templates, are identical in every image and may stay shared).
execute_process(COMMAND ${NM} --defined-only --extern-only --format=posix ${SUPPORT_OBJECTS}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "LinkHostImage: ${NM} failed")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(symbols "")
foreach(line ${lines})
  if(line MATCHES "^([^ ]+) ([TDBRCG]) ")
    string(APPEND symbols "${CMAKE_MATCH_1}\n")
  endif()
endforeach()
file(WRITE ${OUT}.local ${symbols})
execute_process(COMMAND ${OBJCOPY} --localize-symbols=${OUT}.local ${OUT}.linked ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "LinkHostImage: ${OBJCOPY} failed for ${OUT}")
endif()
file(REMOVE ${OUT}.linked)
