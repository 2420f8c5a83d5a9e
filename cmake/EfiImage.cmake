# Builds a PE32+ EFI image with clang++ (x86_64 Windows target, freestanding)
# and lld-link: no imports, base relocations, machine x86-64.
#
#   add_efi_image(NAME CoreTuneDxe SUBSYSTEM efi_boot_service_driver
#                 ENTRY CoreTuneDxeEntry SOURCES a.cpp b.cpp ...)
#
# The result is ${CMAKE_BINARY_DIR}/efi/NAME.efi, built by the target NAME_efi, with
# the link map NAME.map beside it (the image runner finds the module state there;
# the image's bytes are the same with or without it).

find_program(EFI_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)

set(EFI_CXX_FLAGS
    --target=x86_64-unknown-windows -std=c++20 -ffreestanding -fno-exceptions -fno-rtti
    -mno-red-zone -mno-stack-arg-probe -Oz -flto -fno-stack-protector -fno-threadsafe-statics
    -fno-unwind-tables -fno-asynchronous-unwind-tables -fno-ms-extensions -Wall -Wextra -Werror
    -Wno-unused-parameter -ffunction-sections -fdata-sections)

# Flash space is scarce: code for size (-Oz) and optimised as one unit at link time
# (-flto: the objects are bitcode, lld-link compiles them together), with repeated
# instruction sequences moved into shared routines (the machine outliner; it leaves
# sequences that touch the stack alone), and 16-byte sections. A zero time stamp
# makes the images reproducible. /driver only silences lld-link's warning about
# /align; the image bytes are the same.
set(EFI_LINK_FLAGS
    /nodefaultlib /dll /machine:x64 /align:16 /filealign:16 /opt:ref /opt:icf /merge:.rdata=.text
    /debug:none /timestamp:0 /driver /mllvm:-enable-machine-outliner)

function(add_efi_image)
  cmake_parse_arguments(EFI "" "NAME;SUBSYSTEM;ENTRY" "SOURCES;INCLUDES" ${ARGN})
  set(objects)
  set(objdir ${CMAKE_BINARY_DIR}/efi/obj/${EFI_NAME})
  foreach(src ${EFI_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REPLACE "/" "_" objname ${rel})
    set(obj ${objdir}/${objname}.obj)
    # The routines the compiler may call on its own stay native code: lld-link keeps
    # every bitcode definition of them whether called or not, while /opt:ref drops
    # a native one that nothing calls.
    set(flags ${EFI_CXX_FLAGS})
    if(rel STREQUAL "fwsupport/runtime_target.cpp")
      list(REMOVE_ITEM flags -flto)
    endif()
    set(includes -I${CMAKE_SOURCE_DIR})
    foreach(inc ${EFI_INCLUDES})
      list(APPEND includes -I${inc})
    endforeach()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${EFI_CLANGXX} ${flags} ${includes} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "EFI C++ ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/efi/${EFI_NAME}.efi)
  set(map ${CMAKE_BINARY_DIR}/efi/${EFI_NAME}.map)
  add_custom_command(
    OUTPUT ${out}
    BYPRODUCTS ${map}
    COMMAND ${EFI_LLD_LINK} /nologo /subsystem:${EFI_SUBSYSTEM} /entry:${EFI_ENTRY} ${EFI_LINK_FLAGS}
            /out:${out} /map:${map} ${objects}
    DEPENDS ${objects}
    COMMENT "EFI link ${EFI_NAME}.efi"
    VERBATIM)
  add_custom_target(${EFI_NAME}_efi ALL DEPENDS ${out})
endfunction()
