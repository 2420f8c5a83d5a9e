# One description per DXE driver module. A driver folder's CMakeLists.txt makes
# one call, and everything else is derived from it:
#
#   add_dxe_driver(NAME CoreTuneDxe                  # image name and user-interface name
#                  ENTRY CoreTuneDxeEntry            # extern "C" EFIAPI entry point
#                  FILE_GUID 587A0F25-...            # FFS file name
#                  DEPEX PM_POLICY_PROTOCOL ...      # AND of these protocols; none: TRUE
#                  PRODUCES PSTATE_INFO_PROTOCOL ... # what it installs or writes (the first one a
#                                                    # protocol that shows it ran)
#                  CONSUMES EFI_ACPI_TABLE_PROTOCOL ...  # what it locates, reads or writes back
#                  STATE gCoreTune                   # module-state instance, zero at image load
#                  STATE_HEADER coretune/module_state.h
#                  SUPPORT full|services             # how much of fwsupport the image links
#                  SIZE_BUDGET 16384                 # most bytes NAME.efi may take
#                  PLATFORM core|board               # optional: the driver plays a part of the platform
#                  RAW_SECTIONS file ...             # optional: raw sections after the name, in order
#                  SOURCES a.cpp b.cpp ...)
#
# Protocols, firmware-volume files and variables are named as cmake/Guids.cmake names
# them (the constant of interfaces/ without _GUID); an unknown name stops the configuration.
#
# A platform driver is shipped for an integrator's firmware rather than being one of
# the system's drivers: `core` completes a firmware core (the bridge to the older
# protocols), `board` publishes a board's records (the policy driver). fwsim and the
# QEMU harness dispatch the system's drivers; the simulated platform plays those parts
# itself unless a profile asks for a platform driver.
#
# Products:
#   - the PE32+ image build/efi/NAME.efi (target NAME_efi), when FW_EFI_IMAGES is on;
#   - the drop-in file build/firmware/NAME.ffs (DXE driver: depex, PE32 and UI sections);
#   - the ctest image_size_NAME, which fails when NAME.efi outgrows SIZE_BUDGET;
#   - the host build NAME_host: one relocatable object holding the driver, its own copy of the
#     support library (its symbols made local, as each real image has its own copy) and the
#     generated NAME_image.cpp, which describes the image to the simulated platform's loader
#     (DxeDriverImage NAMEImage, interfaces/driver_image.h);
#   - an entry in build/generated/dxe_modules.h (every module as its description gives it,
#     for the QEMU harness and the tests), build/generated/dxe_driver_images.{h,cpp}
#     (fwsim's driver list, in the order of the top-level list; platform drivers in lists
#     of their own part),
#     build/generated/harness_drivers.h (the QEMU harness's) and build/firmware/drivers.list
#     (the QEMU run's), or for a platform driver build/firmware/platform-drivers.list.
#
# dxe_drivers_finalize() writes the lists once every driver is described.

include(${CMAKE_CURRENT_LIST_DIR}/Guids.cmake)

set(FWSUPPORT_SERVICES_SOURCES ${CMAKE_SOURCE_DIR}/fwsupport/services.cpp)
set(FWSUPPORT_FULL_SOURCES ${CMAKE_SOURCE_DIR}/fwsupport/support.cpp ${FWSUPPORT_SERVICES_SOURCES})
set(FWSUPPORT_TARGET_SOURCES ${CMAKE_SOURCE_DIR}/fwsupport/hardware_target.cpp
                             ${CMAKE_SOURCE_DIR}/fwsupport/physical_target.cpp
                             ${CMAKE_SOURCE_DIR}/fwsupport/runtime_target.cpp)
set(DXE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (braces optional) as a C++ EFI_GUID initialiser.
function(_dxe_guid_initialiser out guid)
  string(REGEX REPLACE "^{(.*)}$" "\\1" text "${guid}")
  set(h "[0-9A-Fa-f]")
  if(NOT text MATCHES "^${h}${h}${h}${h}${h}${h}${h}${h}-${h}${h}${h}${h}-${h}${h}${h}${h}-${h}${h}${h}${h}-${h}${h}${h}${h}${h}${h}${h}${h}${h}${h}${h}${h}$")
    message(FATAL_ERROR "add_dxe_driver: '${guid}' is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)")
  endif()
  string(SUBSTRING ${text} 0 8 d1)
  string(SUBSTRING ${text} 9 4 d2)
  string(SUBSTRING ${text} 14 4 d3)
  string(REPLACE "-" "" tail "${text}")
  set(bytes "")
  foreach(offset 16 18 20 22 24 26 28 30)
    string(SUBSTRING ${tail} ${offset} 2 byte)
    list(APPEND bytes "0x${byte}")
  endforeach()
  list(JOIN bytes ", " bytes)
  set(${out} "{0x${d1}, 0x${d2}, 0x${d3}, {${bytes}}}" PARENT_SCOPE)
endfunction()

function(add_dxe_driver)
  cmake_parse_arguments(DXE "" "NAME;ENTRY;FILE_GUID;STATE;STATE_HEADER;SUPPORT;SIZE_BUDGET;PLATFORM"
                        "DEPEX;PRODUCES;CONSUMES;RAW_SECTIONS;SOURCES"
                        ${ARGN})
  foreach(required NAME ENTRY FILE_GUID STATE STATE_HEADER SIZE_BUDGET SOURCES)
    if(NOT DXE_${required})
      message(FATAL_ERROR "add_dxe_driver: ${required} is missing")
    endif()
  endforeach()
  if(NOT DXE_SIZE_BUDGET MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "add_dxe_driver: SIZE_BUDGET is a number of bytes, not '${DXE_SIZE_BUDGET}'")
  endif()
  if(NOT DXE_SUPPORT)
    set(DXE_SUPPORT full)
  endif()
  if(DXE_PLATFORM AND NOT DXE_PLATFORM MATCHES "^(core|board)$")
    message(FATAL_ERROR "add_dxe_driver: PLATFORM is core or board, not '${DXE_PLATFORM}'")
  endif()
  if(DXE_SUPPORT STREQUAL "full")
    set(support_sources ${FWSUPPORT_FULL_SOURCES})
    set(target_sources ${FWSUPPORT_TARGET_SOURCES})
    set(support_state "  gSupport = {};\n")
    set(support_header "#include \"fwsupport/support.h\"\n")
  elseif(DXE_SUPPORT STREQUAL "services")
    set(support_sources ${FWSUPPORT_SERVICES_SOURCES})
    set(target_sources ${CMAKE_SOURCE_DIR}/fwsupport/runtime_target.cpp)
    set(support_state "")
    set(support_header "")
  else()
    message(FATAL_ERROR "add_dxe_driver: SUPPORT is full or services, not '${DXE_SUPPORT}'")
  endif()
  set(sources)
  foreach(src ${DXE_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    list(APPEND sources ${abs})
  endforeach()

  foreach(name ${DXE_PRODUCES} ${DXE_CONSUMES})
    dxe_guid_value(unused ${name})
  endforeach()
  _dxe_guid_initialiser(file_guid_c ${DXE_FILE_GUID})
  set(depex_c "")
  set(depex_ffs "")
  foreach(name ${DXE_DEPEX})
    dxe_guid_value(guid ${name})
    _dxe_guid_initialiser(g ${guid})
    string(APPEND depex_c "    ${g},  // ${name}\n")
    list(APPEND depex_ffs --depex-protocol {${guid}})
  endforeach()
  if(NOT DXE_DEPEX)
    set(depex_ffs --depex-true)
  endif()
  list(LENGTH DXE_DEPEX depex_count)

  # ---- The image as the simulated platform's loader sees it ----------------------------------
  set(image_cpp ${DXE_GENERATED_DIR}/${DXE_NAME}_image.cpp)
  set(NAME ${DXE_NAME})
  set(ENTRY ${DXE_ENTRY})
  set(STATE ${DXE_STATE})
  set(STATE_HEADER ${DXE_STATE_HEADER})
  set(FILE_GUID_C ${file_guid_c})
  if(depex_count)
    set(DEPEX_DEFINITION "// The dependency expression: all of these protocols.\nconst EFI_GUID kDepex[] = {\n${depex_c}};\n")
    set(DEPEX_REF kDepex)
  else()
    set(DEPEX_DEFINITION "")
    set(DEPEX_REF nullptr)
  endif()
  set(DEPEX_COUNT ${depex_count})
  set(SUPPORT_STATE ${support_state})
  set(SUPPORT_HEADER ${support_header})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/DriverImage.cpp.in ${image_cpp} @ONLY)

  # ---- Host build: one object per image --------------------------------------------------------
  add_library(${DXE_NAME}_driver_objects OBJECT ${sources} ${image_cpp})
  target_include_directories(${DXE_NAME}_driver_objects PRIVATE ${CMAKE_SOURCE_DIR})
  add_library(${DXE_NAME}_support_objects OBJECT ${support_sources})
  target_include_directories(${DXE_NAME}_support_objects PRIVATE ${CMAKE_SOURCE_DIR})
  # The byte routines use the C library on the host (the images keep their loops).
  target_compile_definitions(${DXE_NAME}_support_objects PRIVATE FW_HOST_BUILD=1)
  # Inline variables as plain weak symbols, which HostImage.cmake can make local to the image
  # (GCC's unique-global binding cannot be).
  foreach(objects ${DXE_NAME}_driver_objects ${DXE_NAME}_support_objects)
    target_compile_options(${objects} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  endforeach()
  set(host_object ${CMAKE_BINARY_DIR}/host/${DXE_NAME}.o)
  # GNU ld, also in a clang tree: lld has no --force-group-allocation.
  find_program(HOST_IMAGE_LD NAMES ld.bfd ld REQUIRED)
  add_custom_command(
    OUTPUT ${host_object}
    COMMAND ${CMAKE_COMMAND} -DMODE=link -DOUT=${host_object} -DLD=${HOST_IMAGE_LD} -DNM=${CMAKE_NM} -DOBJCOPY=${CMAKE_OBJCOPY}
            "-DDRIVER_OBJECTS=$<TARGET_OBJECTS:${DXE_NAME}_driver_objects>"
            "-DSUPPORT_OBJECTS=$<TARGET_OBJECTS:${DXE_NAME}_support_objects>"
            -P ${CMAKE_SOURCE_DIR}/cmake/HostImage.cmake
    DEPENDS ${DXE_NAME}_driver_objects ${DXE_NAME}_support_objects
            $<TARGET_OBJECTS:${DXE_NAME}_driver_objects> $<TARGET_OBJECTS:${DXE_NAME}_support_objects>
            ${CMAKE_SOURCE_DIR}/cmake/HostImage.cmake
    COMMENT "Host image ${DXE_NAME}.o"
    VERBATIM)
  add_custom_target(${DXE_NAME}_host_object DEPENDS ${host_object})
  add_library(${DXE_NAME}_host INTERFACE)
  target_sources(${DXE_NAME}_host INTERFACE ${host_object})
  target_include_directories(${DXE_NAME}_host INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  add_dependencies(${DXE_NAME}_host ${DXE_NAME}_host_object)

  # ---- PE32+ image and its drop-in FFS file -------------------------------------------------------
  if(FW_EFI_IMAGES)
    add_efi_image(NAME ${DXE_NAME} SUBSYSTEM efi_boot_service_driver ENTRY ${DXE_ENTRY}
                  SOURCES ${sources} ${support_sources} ${target_sources})
    set(efi ${CMAKE_BINARY_DIR}/efi/${DXE_NAME}.efi)
    set(ffs ${CMAKE_BINARY_DIR}/firmware/${DXE_NAME}.ffs)
    set(raw_ffs "")
    foreach(raw ${DXE_RAW_SECTIONS})
      list(APPEND raw_ffs --raw ${raw})
    endforeach()
    add_custom_command(
      OUTPUT ${ffs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/firmware
      COMMAND ffstool -o ${ffs} --guid {${DXE_FILE_GUID}} --type driver ${depex_ffs} --pe32 ${efi} --ui ${DXE_NAME}
              ${raw_ffs}
      DEPENDS ffstool ${DXE_NAME}_efi ${efi} ${DXE_RAW_SECTIONS}
      COMMENT "Packaging ${DXE_NAME}.ffs"
      VERBATIM)
    add_custom_target(${DXE_NAME}_ffs ALL DEPENDS ${ffs})
    add_test(NAME image_size_${DXE_NAME}
             COMMAND ${CMAKE_COMMAND} -DIMAGE=${efi} -DBUDGET=${DXE_SIZE_BUDGET}
                     -P ${CMAKE_SOURCE_DIR}/cmake/CheckImageSize.cmake)
    set_tests_properties(image_size_${DXE_NAME} PROPERTIES LABELS images)
  endif()

  set_property(GLOBAL APPEND PROPERTY DXE_DRIVERS ${DXE_NAME})
  set_property(GLOBAL PROPERTY DXE_DRIVER_${DXE_NAME}_PLATFORM "${DXE_PLATFORM}")
  set_property(GLOBAL PROPERTY DXE_DRIVER_${DXE_NAME}_DEPEX "${DXE_DEPEX}")
  set_property(GLOBAL PROPERTY DXE_DRIVER_${DXE_NAME}_PRODUCES "${DXE_PRODUCES}")
  set_property(GLOBAL PROPERTY DXE_DRIVER_${DXE_NAME}_CONSUMES "${DXE_CONSUMES}")
  set_property(GLOBAL PROPERTY DXE_DRIVER_${DXE_NAME}_RAW_SECTIONS "${DXE_RAW_SECTIONS}")
  # Made in every tree (the integration kit copies them), not only where the images are.
  if(DXE_RAW_SECTIONS)
    add_custom_target(${DXE_NAME}_raw_sections DEPENDS ${DXE_RAW_SECTIONS})
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set_property(GLOBAL PROPERTY DXE_DRIVER_OF_FOLDER_${folder} ${DXE_NAME})
  set_property(GLOBAL PROPERTY DXE_DRIVER_${DXE_NAME}_FILE_GUID ${DXE_FILE_GUID})
  set_property(GLOBAL PROPERTY DXE_DRIVER_${DXE_NAME}_STATE ${DXE_STATE})
endfunction()

# A list of registered names as the lines of a constexpr EFI_GUID array; "nullptr" when empty.
function(_dxe_guid_array out array_name names)
  if(NOT names)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  set(text "inline constexpr EFI_GUID ${array_name}[] = {\n")
  foreach(name ${names})
    dxe_guid_value(guid ${name})
    _dxe_guid_initialiser(g ${guid})
    string(APPEND text "    ${g},  // ${name}\n")
  endforeach()
  string(APPEND text "};\n")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# build/generated/dxe_modules.h: every module as its description gives it.
function(_dxe_modules_header)
  get_property(drivers GLOBAL PROPERTY DXE_DRIVERS)
  set(arrays "")
  set(entries "")
  foreach(name ${drivers})
    get_property(file_guid GLOBAL PROPERTY DXE_DRIVER_${name}_FILE_GUID)
    get_property(part GLOBAL PROPERTY DXE_DRIVER_${name}_PLATFORM)
    get_property(depex GLOBAL PROPERTY DXE_DRIVER_${name}_DEPEX)
    get_property(produces GLOBAL PROPERTY DXE_DRIVER_${name}_PRODUCES)
    get_property(raws GLOBAL PROPERTY DXE_DRIVER_${name}_RAW_SECTIONS)
    _dxe_guid_initialiser(file_guid_c ${file_guid})
    _dxe_guid_array(depex_array k${name}Depex "${depex}")
    _dxe_guid_array(produces_array k${name}Produces "${produces}")
    string(APPEND arrays "${depex_array}${produces_array}")
    list(LENGTH depex depex_count)
    list(LENGTH produces produces_count)
    list(LENGTH raws raw_count)
    set(depex_ref nullptr)
    set(produces_ref nullptr)
    if(depex_count)
      set(depex_ref k${name}Depex)
    endif()
    if(produces_count)
      set(produces_ref k${name}Produces)
    endif()
    set(part_c System)
    if(part STREQUAL "core")
      set(part_c Core)
    elseif(part STREQUAL "board")
      set(part_c Board)
    endif()
    string(APPEND entries "    {\"${name}\", ${file_guid_c}, DxeModulePart::${part_c}, ${depex_ref}, ${depex_count}, "
                          "${produces_ref}, ${produces_count}, ${raw_count}},\n")
  endforeach()
  list(LENGTH drivers count)
  file(CONFIGURE OUTPUT ${DXE_GENERATED_DIR}/dxe_modules.h CONTENT
"// Generated by dxe_drivers_finalize (cmake/DxeDriver.cmake): every module as its
// folder's add_dxe_driver description gives it, in the order of the top-level list.
// Freestanding: the QEMU harness reads it as the tests do.
#pragma once

#include \"interfaces/uefi/base.h\"

enum class DxeModulePart { System, Core, Board };

struct DxeModule {
  const char* Name;
  EFI_GUID FileGuid;
  DxeModulePart Part;      // one of the system's drivers, or the platform part it plays
  const EFI_GUID* Depex;   // all of these protocols; none: TRUE
  unsigned DepexCount;
  const EFI_GUID* Produces;  // the first: a protocol whose presence shows it ran
  unsigned ProducesCount;
  unsigned RawSections;    // raw sections after the user-interface name in its file
};

${arrays}
inline constexpr DxeModule kDxeModules[] = {
${entries}};
inline constexpr unsigned kDxeModuleCount = ${count};
")
endfunction()

# Writes the driver lists once every driver folder has described its module.
function(dxe_drivers_finalize)
  get_property(drivers GLOBAL PROPERTY DXE_DRIVERS)
  set(declarations "")
  set(harness_entries "")
  set(names "")
  set(platform_names "")
  foreach(part system core board)
    set(${part}_entries "")
    set(${part}_count 0)
  endforeach()
  foreach(name ${drivers})
    get_property(part GLOBAL PROPERTY DXE_DRIVER_${name}_PLATFORM)
    if(NOT part)
      set(part system)
      string(APPEND harness_entries "    {\"${name}\", u\"\\\\drivers\\\\${name}.efi\", u\"\\\\firmware\\\\${name}.ffs\"},\n")
      string(APPEND names "${name}\n")
    else()
      string(APPEND platform_names "${name}\n")
    endif()
    string(APPEND declarations "extern const DxeDriverImage ${name}Image;\n")
    string(APPEND ${part}_entries "    &${name}Image,\n")
    math(EXPR ${part}_count "${${part}_count} + 1")
  endforeach()
  # A list may be empty; an array of none is written with a null entry.
  foreach(part system core board)
    set(${part}_size ${${part}_count})
    if(${part}_count EQUAL 0)
      set(${part}_entries "    nullptr,\n")
      set(${part}_size 1)
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${DXE_GENERATED_DIR}/dxe_driver_images.h CONTENT
"// Generated by dxe_drivers_finalize (cmake/DxeDriver.cmake): every driver image of the
// host build, described in its folder's CMakeLists.txt.
#pragma once

#include <stddef.h>

#include \"interfaces/driver_image.h\"

${declarations}
// The system's drivers, in dispatch order (the order of the top-level driver list).
extern const DxeDriverImage* const kDxeDriverImages[${system_size}];
constexpr size_t kDxeDriverImageCount = ${system_count};
// Platform drivers that complete a firmware core (PLATFORM core), in dispatch order.
extern const DxeDriverImage* const kCoreDriverImages[${core_size}];
constexpr size_t kCoreDriverImageCount = ${core_count};
// Platform drivers that publish a board's records (PLATFORM board).
extern const DxeDriverImage* const kBoardDriverImages[${board_size}];
constexpr size_t kBoardDriverImageCount = ${board_count};
")
  file(CONFIGURE OUTPUT ${DXE_GENERATED_DIR}/dxe_driver_images.cpp CONTENT
"// Generated by dxe_drivers_finalize (cmake/DxeDriver.cmake).
#include \"generated/dxe_driver_images.h\"

const DxeDriverImage* const kDxeDriverImages[${system_size}] = {
${system_entries}};
const DxeDriverImage* const kCoreDriverImages[${core_size}] = {
${core_entries}};
const DxeDriverImage* const kBoardDriverImages[${board_size}] = {
${board_entries}};
")
  file(CONFIGURE OUTPUT ${DXE_GENERATED_DIR}/harness_drivers.h CONTENT
"// Generated by dxe_drivers_finalize (cmake/DxeDriver.cmake): the driver images the QEMU
// harness loads from its FAT volume, in dispatch order.
#pragma once

#include \"interfaces/uefi/base.h\"

struct HarnessDriverFile {
  const char* Name;
  const CHAR16* ImagePath;  // the PE32+ image, loaded with LoadImage
  const CHAR16* FfsPath;    // the drop-in file, handed to the core's dispatcher
};

constexpr HarnessDriverFile kHarnessDrivers[] = {
${harness_entries}};
constexpr unsigned kHarnessDriverCount = ${system_count};
")
  _dxe_modules_header()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/firmware/drivers.list CONTENT "${names}")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/firmware/platform-drivers.list CONTENT "${platform_names}")
  add_library(dxe_driver_images STATIC ${DXE_GENERATED_DIR}/dxe_driver_images.cpp)
  target_include_directories(dxe_driver_images PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  foreach(name ${drivers})
    target_link_libraries(dxe_driver_images PUBLIC ${name}_host)
  endforeach()
endfunction()
