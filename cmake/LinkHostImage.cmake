# Links one driver's host objects into a single relocatable object, as its PE32+
# image is one linked unit: the support library's symbols become local, so every
# image keeps its own copy of the support state (service tables, PCI Express base)
# even though the host build links all drivers into one program. Section groups
# are dissolved first, so that the final link cannot fold one image's inline copy
# into another's.
#   cmake -DOUT=x.o -DLD=ld -DNM=nm -DOBJCOPY=objcopy -DDRIVER_OBJECTS=a.o;b.o -DSUPPORT_OBJECTS=c.o;d.o -P LinkHostImage.cmake
foreach(var OUT LD NM OBJCOPY DRIVER_OBJECTS SUPPORT_OBJECTS)
  if(NOT ${var})
    message(FATAL_ERROR "LinkHostImage: ${var} is not set")
  endif()
endforeach()

get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${LD} -r --force-group-allocation -o ${OUT}.linked ${DRIVER_OBJECTS} ${SUPPORT_OBJECTS} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "LinkHostImage: ${LD} -r failed for ${OUT}")
endif()

# Symbols that become local to the image: every global definition of the support
# library, and every weak definition in the image (inline functions and variables
# from headers). A weak copy must not be shared either: the linker would keep one
# image's copy for all, and an inline accessor such as BootServices() would then
# read the first image's service tables from every other image.
include(${CMAKE_CURRENT_LIST_DIR}/HostImageSymbols.cmake)
host_image_symbols(support_symbols "TDBRCGVWu" ${SUPPORT_OBJECTS})
host_image_symbols(weak_symbols "VWu" ${OUT}.linked)
list(APPEND support_symbols ${weak_symbols})
list(JOIN support_symbols "\n" symbols)
file(WRITE ${OUT}.local "${symbols}\n")
execute_process(COMMAND ${OBJCOPY} --localize-symbols=${OUT}.local ${OUT}.linked ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "LinkHostImage: ${OBJCOPY} failed for ${OUT}")
endif()
file(REMOVE ${OUT}.linked)
