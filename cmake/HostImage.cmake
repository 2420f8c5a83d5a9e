# The host build of a driver image, as its PE32+ image is one linked unit with
# its own copy of everything it defines, although the host links all drivers
# into one program.
#
# MODE=link: links one driver's host objects into a single relocatable object.
# The support library's symbols become local, so every image keeps its own copy
# of the support state (service tables, PCI Express base). Section groups are
# dissolved first, so that the final link cannot fold one image's inline copy
# into another's.
#   cmake -DMODE=link -DOUT=x.o -DLD=ld -DNM=nm -DOBJCOPY=objcopy
#         -DDRIVER_OBJECTS=a.o;b.o -DSUPPORT_OBJECTS=c.o;d.o -P HostImage.cmake
#
# MODE=check: fails when a linked image still exports a weak definition (the
# final link would keep one image's copy of it for every image), or holds
# writable data other than its module state and the support state: only those
# are given a fresh load's contents by the simulated loader
# (cmake/DriverImage.cpp.in), so anything else would carry one boot's values
# into the next.
#   cmake -DMODE=check -DNM=nm "-DIMAGES=x.o=gModuleState;y.o=gOther" -P HostImage.cmake
cmake_minimum_required(VERSION 3.25)

# What DriverImage.cpp.in resets besides the module state (an image that links
# only the services has no gSupport).
set(SUPPORT_STATE gServices gSupport)

# host_image_symbols(VAR CLASSES FILE...): the global symbols defined in the object
# files whose nm class letter is one of CLASSES (a regex character set such as
# "VWu"), one per list element.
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

# host_image_writable(VAR FILE): every named symbol, local or global, that FILE
# defines in a writable data section, as "NAME (SECTION)". Relocated constants
# (.data.rel.ro) are read-only once loaded and do not count, nor do the address
# sanitizer's one-definition-rule indicators (__odr_asan...).
function(host_image_writable var file)
  execute_process(COMMAND ${NM} --defined-only --format=sysv ${file}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}")
  endif()
  set(symbols "")
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # NAME |VALUE |CLASS |TYPE |SIZE |LINE |SECTION
    if(NOT line MATCHES "^([^ |]+) *\\|[^|]*\\|[^|]*\\|[^|]*\\|[^|]*\\|[^|]*\\|(.*)$")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    string(STRIP "${CMAKE_MATCH_2}" section)
    if(section MATCHES "^\\.data\\.rel\\.ro" OR name MATCHES "^__odr_asan")
      continue()
    endif()
    if(section MATCHES "^(\\.data|\\.bss|\\.tdata|\\.tbss|\\*COM\\*)")
      list(APPEND symbols "${name} (${section})")
    endif()
  endforeach()
  set(${var} "${symbols}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "link")
  foreach(var OUT LD NM OBJCOPY DRIVER_OBJECTS SUPPORT_OBJECTS)
    if(NOT ${var})
      message(FATAL_ERROR "HostImage link: ${var} is not set")
    endif()
  endforeach()

  get_filename_component(dir ${OUT} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${LD} -r --force-group-allocation -o ${OUT}.linked ${DRIVER_OBJECTS} ${SUPPORT_OBJECTS}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "HostImage link: ${LD} -r failed for ${OUT}")
  endif()

  # Symbols that become local to the image: every global definition of the support
  # library, and every weak definition in the image (inline functions and variables
  # from headers). A weak copy must not be shared either: the linker would keep one
  # image's copy for all, and an inline accessor such as BootServices() would then
  # read the first image's service tables from every other image.
  host_image_symbols(support_symbols "TDBRCGVWu" ${SUPPORT_OBJECTS})
  host_image_symbols(weak_symbols "VWu" ${OUT}.linked)
  list(APPEND support_symbols ${weak_symbols})
  list(JOIN support_symbols "\n" symbols)
  file(WRITE ${OUT}.local "${symbols}\n")
  execute_process(COMMAND ${OBJCOPY} --localize-symbols=${OUT}.local ${OUT}.linked ${OUT} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "HostImage link: ${OBJCOPY} failed for ${OUT}")
  endif()
  file(REMOVE ${OUT}.linked)

elseif(MODE STREQUAL "check")
  foreach(var NM IMAGES)
    if(NOT ${var})
      message(FATAL_ERROR "HostImage check: ${var} is not set")
    endif()
  endforeach()
  set(shared "")
  set(stray "")
  foreach(image IN LISTS IMAGES)
    if(NOT image MATCHES "^(.+)=([A-Za-z_][A-Za-z0-9_]*)$")
      message(FATAL_ERROR "HostImage check: '${image}' is not OBJECT=MODULE_STATE")
    endif()
    set(object "${CMAKE_MATCH_1}")
    set(state "${CMAKE_MATCH_2}")
    if(NOT EXISTS "${object}")
      message(FATAL_ERROR "HostImage check: ${object} does not exist")
    endif()
    host_image_symbols(weak "VWu" ${object})
    foreach(symbol IN LISTS weak)
      string(APPEND shared "  ${object}: ${symbol}\n")
    endforeach()
    host_image_writable(writable ${object})
    foreach(symbol IN LISTS writable)
      string(REGEX REPLACE " .*" "" name "${symbol}")
      if(NOT name STREQUAL state AND NOT name IN_LIST SUPPORT_STATE)
        string(APPEND stray "  ${object}: ${symbol}\n")
      endif()
    endforeach()
  endforeach()
  set(failures "")
  if(shared)
    string(APPEND failures "Weak definitions shared between driver images:\n${shared}")
  endif()
  if(stray)
    string(APPEND failures "Writable data outside the module state and the support state "
                           "(a fresh image load would not reset it):\n${stray}")
  endif()
  if(failures)
    message(FATAL_ERROR "${failures}")
  endif()
  message(STATUS "Every host driver image keeps its own copies, and writable data only in its module "
                 "and support state (${IMAGES})")

else()
  message(FATAL_ERROR "HostImage: MODE is link or check, not '${MODE}'")
endif()
