# The integration kit: what a platform built from INF/DEC/DSC/FDF files needs to
# take the drivers, generated from each module's add_dxe_driver description and
# the GUID names of cmake/Guids.cmake (docs/integration.md leads through it).
#
#   build/firmware/FirmwareDriversPkg/
#     FirmwareDriversPkg.dec              every GUID the modules publish, consume and store
#                                         that the standard package does not declare
#     NAME/NAME.inf, .efi, .depex, .ui    a binary module per driver (and its raw sections)
#     CoreTuneSsdt/*.aml, Vbt/Vbt.bin     the processor SSDT file's sections, the VBT file's data
#     FirmwareDrivers.dsc.inc             [Components.X64] lines
#     FirmwareDrivers.fdf.inc             the files of the DXE volume
#     FirmwareDriversRules.fdf.inc        the rule the binary modules are built by
#     Include/FirmwareDrivers/*.h         C headers: the GUIDs (generated) and the published records
#
# dxe_integration_kit() runs after dxe_drivers_finalize(); the text files are written
# at configure time, the binaries copied by the target integration_kit.

set(KIT_PACKAGE FirmwareDriversPkg)
set(KIT_PACKAGE_GUID 641356EE-1743-4FD1-A4F4-0D541B53336E)

# "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" as a DEC/C initialiser: { 0x..., 0x..., 0x..., { 0x.., ... }}
function(_kit_guid_struct out guid)
  _dxe_guid_initialiser(text ${guid})
  string(REPLACE "{" "{ " text "${text}")
  string(REPLACE "}" " }" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The usage of each GUID a module names: PRODUCES where it produces it, else CONSUMES.
function(_kit_usages out name)
  get_property(produces GLOBAL PROPERTY DXE_DRIVER_${name}_PRODUCES)
  get_property(consumes GLOBAL PROPERTY DXE_DRIVER_${name}_CONSUMES)
  set(lines_protocol "")
  set(lines_guid "")
  set(all ${produces} ${consumes})
  list(REMOVE_DUPLICATES all)
  foreach(g ${all})
    get_property(cname GLOBAL PROPERTY DXE_GUID_${g}_CNAME)
    get_property(kind GLOBAL PROPERTY DXE_GUID_${g}_KIND)
    if(g IN_LIST produces)
      set(usage PRODUCES)
    else()
      set(usage CONSUMES)
    endif()
    if(kind STREQUAL "protocol")
      string(APPEND lines_protocol "  ${cname}  ## ${usage}\n")
    else()
      string(APPEND lines_guid "  ${cname}  ## ${usage} ## ${kind}\n")
    endif()
  endforeach()
  set(text "")
  if(lines_protocol)
    string(APPEND text "\n[Protocols]\n${lines_protocol}")
  endif()
  if(lines_guid)
    string(APPEND text "\n[Guids]\n${lines_guid}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(dxe_integration_kit)
  set(kit ${CMAKE_BINARY_DIR}/firmware/${KIT_PACKAGE})
  get_property(drivers GLOBAL PROPERTY DXE_DRIVERS)
  get_property(guids GLOBAL PROPERTY DXE_GUIDS)

  # ---- The package declaration and the C names of its GUIDs ---------------------------------------
  set(dec_protocols "")
  set(dec_guids "")
  set(c_guids "")
  set(guid_check "")
  set(headers "")
  set(c_table "")
  set(cxx_table "")
  foreach(g ${guids})
    get_property(value GLOBAL PROPERTY DXE_GUID_${g}_VALUE)
    get_property(kind GLOBAL PROPERTY DXE_GUID_${g}_KIND)
    get_property(cname GLOBAL PROPERTY DXE_GUID_${g}_CNAME)
    get_property(standard GLOBAL PROPERTY DXE_GUID_${g}_STANDARD)
    get_property(header GLOBAL PROPERTY DXE_GUID_${g}_HEADER)
    get_property(cxx GLOBAL PROPERTY DXE_GUID_${g}_CXX)
    _kit_guid_struct(initialiser ${value})
    _dxe_guid_initialiser(cxx_initialiser ${value})
    list(APPEND headers "#include \"${header}\"")
    string(APPEND guid_check "static_assert(GuidEquals(${cxx}, EFI_GUID${cxx_initialiser}), \"${g}\");\n")
    if(standard)
      continue()
    endif()
    if(kind STREQUAL "protocol")
      string(APPEND dec_protocols "  ${cname} = ${initialiser}\n")
    else()
      string(APPEND dec_guids "  ## ${kind}\n  ${cname} = ${initialiser}\n")
    endif()
    string(APPEND c_guids "#define ${g}_GUID ${initialiser}\nextern EFI_GUID ${cname};\n\n")
    string(APPEND c_table "    {\"${g}\", ${g}_GUID},\n")
    string(APPEND cxx_table "    {\"${g}\", ${cxx}},\n")
  endforeach()
  file(CONFIGURE OUTPUT ${kit}/${KIT_PACKAGE}.dec CONTENT
"## @file
#  The GUIDs the drivers of this package publish, consume and store: protocols,
#  firmware-volume files and variable vendors. Those of the UEFI and PI
#  standards come from MdePkg. Generated from the module descriptions.
##

[Defines]
  DEC_SPECIFICATION = 0x00010017
  PACKAGE_NAME      = ${KIT_PACKAGE}
  PACKAGE_GUID      = ${KIT_PACKAGE_GUID}
  PACKAGE_VERSION   = 1.0

[Includes]
  Include

[Guids]
${dec_guids}
[Protocols]
${dec_protocols}")
  file(CONFIGURE OUTPUT ${kit}/Include/FirmwareDrivers/Guids.h CONTENT
"/* The GUIDs of ${KIT_PACKAGE}.dec, for C modules: the initialiser of each and the
   name the build defines it under. Generated from the module descriptions. */
#ifndef FIRMWARE_DRIVERS_GUIDS_H_
#define FIRMWARE_DRIVERS_GUIDS_H_

#include <Uefi.h>

${c_guids}#endif
")
  # Every GUID as the C++ definitions in interfaces/ have it: a name here that
  # drifts from its definition stops the build of the tests.
  list(REMOVE_DUPLICATES headers)
  list(JOIN headers "\n" headers)
  file(CONFIGURE OUTPUT ${DXE_GENERATED_DIR}/kit_guids_cxx.cpp CONTENT
"// Generated by dxe_integration_kit (cmake/IntegrationKit.cmake) from cmake/Guids.cmake:
// every name against its definition in interfaces/ (a drift stops the build), and
// the kit's GUIDs as interfaces/ defines them.
${headers}
#include \"tests/kit/kit_layout.h\"

${guid_check}
extern \"C\" const KitGuid kCxxGuids[] = {
${cxx_table}};
extern \"C\" const size_t kCxxGuidCount = sizeof kCxxGuids / sizeof kCxxGuids[0];
")
  file(CONFIGURE OUTPUT ${DXE_GENERATED_DIR}/kit_guids.c CONTENT
"/* Generated by dxe_integration_kit (cmake/IntegrationKit.cmake): the kit's GUIDs as
   its Guids.h defines them, for a C compiler. */
#include <FirmwareDrivers/Guids.h>

#include \"tests/kit/kit_layout.h\"

const KitGuid kCGuids[] = {
${c_table}};
const size_t kCGuidCount = sizeof kCGuids / sizeof kCGuids[0];
")

  # ---- One binary module per driver --------------------------------------------------------------------
  set(dsc_lines "")
  set(fdf_lines "")
  set(copies "")
  set(kit_depends "")
  set(folders ${kit}/Include/FirmwareDrivers ${kit}/CoreTuneSsdt ${kit}/Vbt)
  foreach(name ${drivers})
    get_property(file_guid GLOBAL PROPERTY DXE_DRIVER_${name}_FILE_GUID)
    get_property(depex GLOBAL PROPERTY DXE_DRIVER_${name}_DEPEX)
    get_property(raws GLOBAL PROPERTY DXE_DRIVER_${name}_RAW_SECTIONS)
    get_property(part GLOBAL PROPERTY DXE_DRIVER_${name}_PLATFORM)
    set(depex_text "TRUE")
    set(depex_args --depex-true)
    if(depex)
      set(depex_names "")
      set(depex_args "")
      foreach(g ${depex})
        get_property(cname GLOBAL PROPERTY DXE_GUID_${g}_CNAME)
        dxe_guid_value(value ${g})
        list(APPEND depex_names ${cname})
        list(APPEND depex_args --depex-protocol {${value}})
      endforeach()
      list(JOIN depex_names " AND " depex_text)
    endif()
    set(binaries "  PE32|${name}.efi|*\n  DXE_DEPEX|${name}.depex|*\n  UI|${name}.ui|*\n")
    foreach(raw ${raws})
      get_filename_component(raw_name ${raw} NAME)
      string(APPEND binaries "  RAW|${raw_name}|*\n")
      list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy ${raw} ${kit}/${name}/${raw_name})
    endforeach()
    # The raw sections are made in every tree, the images only where they are built.
    if(raws)
      list(APPEND kit_depends ${name}_raw_sections ${raws})
    endif()
    list(APPEND folders ${kit}/${name})
    _kit_usages(usages ${name})
    set(role "one of the system's drivers")
    if(part STREQUAL "core")
      set(role "a platform driver that completes a firmware core of today; leave it out on a core that publishes the older protocols")
    elseif(part STREQUAL "board")
      set(role "a platform driver that publishes the board's policy records from its raw section")
    endif()
    file(CONFIGURE OUTPUT ${kit}/${name}/${name}.inf CONTENT
"## @file
#  ${name}: ${role}. A binary module, generated from its module description.
#  Dispatched when: ${depex_text}.
##

[Defines]
  INF_VERSION    = 0x00010017
  BASE_NAME      = ${name}
  FILE_GUID      = ${file_guid}
  MODULE_TYPE    = DXE_DRIVER
  VERSION_STRING = 1.0

[Packages]
  MdePkg/MdePkg.dec
  ${KIT_PACKAGE}/${KIT_PACKAGE}.dec

[Binaries.X64]
${binaries}${usages}")
    string(APPEND dsc_lines "  ${KIT_PACKAGE}/${name}/${name}.inf\n")
    string(APPEND fdf_lines "INF RuleOverride = FIRMWARE_DRIVERS_BINARY ${KIT_PACKAGE}/${name}/${name}.inf\n")
    if(FW_EFI_IMAGES)
      list(APPEND copies
           COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/efi/${name}.efi ${kit}/${name}/${name}.efi
           COMMAND ffstool -o ${kit}/${name}/${name}.depex --data-only ${depex_args}
           COMMAND ffstool -o ${kit}/${name}/${name}.ui --data-only --ui ${name})
      list(APPEND kit_depends ${name}_efi ${CMAKE_BINARY_DIR}/efi/${name}.efi)
    endif()
  endforeach()

  # ---- The SSDT and VBT files ----------------------------------------------------------------------------
  dxe_guid_value(ssdt_guid PROCESSOR_SSDT_FILE)
  dxe_guid_value(vbt_guid VBT_FILE)
  get_property(ssdt_tables GLOBAL PROPERTY PROCESSOR_SSDTS)
  get_property(aml_dir GLOBAL PROPERTY PROCESSOR_SSDT_AML_DIR)
  set(ssdt_sections "")
  foreach(table ${ssdt_tables})
    string(APPEND ssdt_sections "  SECTION RAW = ${KIT_PACKAGE}/CoreTuneSsdt/${table}.aml\n")
    list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy ${aml_dir}/${table}.aml ${kit}/CoreTuneSsdt/${table}.aml)
    list(APPEND kit_depends ${aml_dir}/${table}.aml)
  endforeach()
  file(CONFIGURE OUTPUT ${kit}/FirmwareDrivers.dsc.inc CONTENT
"## @file
#  The drivers as binary modules: include in the platform DSC's [Components.X64]
#  section. Leave ProtocolBridgeDxe out on a core that publishes the older protocols.
##
${dsc_lines}")
  file(CONFIGURE OUTPUT ${kit}/FirmwareDrivers.fdf.inc CONTENT
"## @file
#  The drivers, the processor SSDT file and the video BIOS table file: include in the
#  [FV] section of the volume the DXE dispatcher scans, with FirmwareDriversRules.fdf.inc
#  among the FDF's rules. Vbt/Vbt.bin is the QEMU board's table: a board gives its own.
##
${fdf_lines}
FILE FREEFORM = ${ssdt_guid} {
${ssdt_sections}}

FILE RAW = ${vbt_guid} {
  ${KIT_PACKAGE}/Vbt/Vbt.bin
}
")
  file(CONFIGURE OUTPUT ${kit}/FirmwareDriversRules.fdf.inc CONTENT
"## @file
#  The rule the binary modules of ${KIT_PACKAGE} are put into a volume by: their
#  dependency expression, image and name, and the raw sections a module carries.
##

[Rule.Common.DXE_DRIVER.FIRMWARE_DRIVERS_BINARY]
  FILE DRIVER = $(NAMED_GUID) {
    DXE_DEPEX DXE_DEPEX Optional |.depex
    PE32      PE32               |.efi
    UI        STRING=\"$(MODULE_NAME)\" Optional
    RAW       RAW      Optional  |.bin
  }
")

  file(GLOB kit_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/kit/Include/FirmwareDrivers/*.h)
  foreach(h ${kit_headers})
    get_filename_component(h_name ${h} NAME)
    list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy ${h} ${kit}/Include/FirmwareDrivers/${h_name})
    list(APPEND kit_depends ${h})
  endforeach()
  if(FW_EFI_IMAGES)
    set(vbt ${CMAKE_BINARY_DIR}/firmware/Vbt.bin)
    list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy ${vbt} ${kit}/Vbt/Vbt.bin)
    list(APPEND kit_depends vbt_ffs)
  endif()
  set(stamp ${kit}/.copied)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folders}
    ${copies}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ffstool ${kit_depends}
    COMMENT "Integration kit in build/firmware/${KIT_PACKAGE}"
    VERBATIM)
  add_custom_target(integration_kit ALL DEPENDS ${stamp})
endfunction()
