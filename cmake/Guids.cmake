# Every GUID a module description names, once: its name (UEFI style, the
# interfaces/ constant's name without _GUID), its value, what it names, and the
# C++ constant that defines it in interfaces/ (a generated check compares the two).
#
#   dxe_guid(NAME VALUE KIND HEADER CXX_CONSTANT [STANDARD] [CNAME name])
#     KIND      protocol, file (a firmware-volume file) or variable (a vendor GUID)
#     STANDARD  declared by the UEFI and PI standard package: the kit's DEC leaves it out
#     CNAME     the C name a DEC gives it when not gNameInCamelCaseGuid
function(dxe_guid name value kind header constant)
  cmake_parse_arguments(G "STANDARD" "CNAME" "" ${ARGN})
  if(NOT kind MATCHES "^(protocol|file|variable)$")
    message(FATAL_ERROR "dxe_guid: ${name}: KIND is protocol, file or variable, not '${kind}'")
  endif()
  if(NOT G_CNAME)
    string(TOLOWER ${name} lower)
    string(REPLACE "_" ";" words ${lower})
    set(G_CNAME g)
    foreach(word ${words})
      string(SUBSTRING ${word} 0 1 first)
      string(SUBSTRING ${word} 1 -1 rest)
      string(TOUPPER ${first} first)
      string(APPEND G_CNAME ${first}${rest})
    endforeach()
    string(APPEND G_CNAME Guid)
  endif()
  set_property(GLOBAL APPEND PROPERTY DXE_GUIDS ${name})
  set_property(GLOBAL PROPERTY DXE_GUID_${name}_VALUE ${value})
  set_property(GLOBAL PROPERTY DXE_GUID_${name}_KIND ${kind})
  set_property(GLOBAL PROPERTY DXE_GUID_${name}_HEADER ${header})
  set_property(GLOBAL PROPERTY DXE_GUID_${name}_CXX ${constant})
  set_property(GLOBAL PROPERTY DXE_GUID_${name}_STANDARD ${G_STANDARD})
  set_property(GLOBAL PROPERTY DXE_GUID_${name}_CNAME ${G_CNAME})
endfunction()

# The value of a registered name; a name nobody registered stops the configuration.
function(dxe_guid_value out name)
  get_property(value GLOBAL PROPERTY DXE_GUID_${name}_VALUE)
  if(NOT value)
    message(FATAL_ERROR "'${name}' is not a GUID name of cmake/Guids.cmake")
  endif()
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# ---- The system's own ---------------------------------------------------------------------------
dxe_guid(PM_POLICY_PROTOCOL 1279E288-24CD-47E9-96BA-D7A38C17BD64 protocol
         interfaces/coretune/pm_policy.h PM_POLICY_PROTOCOL_GUID)
dxe_guid(PM_NVS_AREA_PROTOCOL AB5A4DF4-F0D7-49A8-BF5C-F25DA04C2533 protocol
         interfaces/coretune/pm_nvs_area.h PM_NVS_AREA_PROTOCOL_GUID)
dxe_guid(PSTATE_INFO_PROTOCOL 5B81013B-C755-4439-B971-766FE22A08CE protocol
         interfaces/coretune/pstate_info.h PSTATE_INFO_PROTOCOL_GUID)
dxe_guid(PM_INIT_DONE_PROTOCOL D71DB106-E32D-4225-BFF4-DE6D77871761 protocol
         interfaces/coretune/pstate_info.h PM_INIT_DONE_PROTOCOL_GUID)
dxe_guid(REGION_MIRROR_PROTOCOL 1EE87EC4-50B8-45B2-8D60-9DC72823341A protocol
         interfaces/flashmirror/region_mirror.h REGION_MIRROR_PROTOCOL_GUID)
dxe_guid(SPI_SMM_REQUEST_PROTOCOL 91BA534A-8E06-4CA6-8915-5F258BE1DC9C protocol
         interfaces/flashmirror/spi_smm_request.h SPI_SMM_REQUEST_PROTOCOL_GUID)
dxe_guid(GOP_POLICY_PROTOCOL EC2E931B-3281-48A5-8107-DF8A8BED3C5D protocol
         interfaces/videotable/gop_policy.h GOP_POLICY_PROTOCOL_GUID)
dxe_guid(SYSTEM_AGENT_POLICY_PROTOCOL 912A2913-42A8-45B0-822F-A94D1EAE9965 protocol
         interfaces/videotable/system_agent_policy.h SYSTEM_AGENT_POLICY_PROTOCOL_GUID)
dxe_guid(PCH_SPI_PROTOCOL F8B84AE6-8465-4F95-9F0B-EAAA37C6155A protocol
         interfaces/flashmirror/pch_spi.h PCH_SPI_PROTOCOL_GUID)
dxe_guid(IPMI_TRANSPORT_PROTOCOL 6BB945E8-3743-433E-B90E-29B30D5DC630 protocol
         interfaces/flashmirror/ipmi_transport.h IPMI_TRANSPORT_PROTOCOL_GUID)
dxe_guid(BOOT_MESSAGE_PROTOCOL 8A91B1E1-56C7-4ADC-ABEB-1C2CA1729EFF protocol
         interfaces/flashmirror/boot_message.h BOOT_MESSAGE_PROTOCOL_GUID)
dxe_guid(PROCESSOR_SSDT_FILE C38FB0E2-0C43-49C9-B544-9B17AA4DCBA3 file
         interfaces/coretune/processor_ssdt_file.h PROCESSOR_SSDT_FILE_GUID)
dxe_guid(VBT_FILE 878AC2CC-5343-46F2-B563-51F89DAF56BA file
         interfaces/videotable/vbt_file.h VBT_FILE_GUID)
dxe_guid(BACKUP_REQUEST_VARIABLE D6AAEF94-C251-42E4-B9EC-26F0EA45EDA8 variable
         interfaces/flashmirror/backup_variables.h BACKUP_REQUEST_VARIABLE_GUID)
dxe_guid(BIOS_BOOT_IDENTIFY_VARIABLE 4EFDD949-E871-4A21-96B6-B161B271B9BF variable
         interfaces/flashmirror/backup_variables.h BIOS_BOOT_IDENTIFY_VARIABLE_GUID)

# ---- The older (Framework) generation the drivers consume ------------------------------------------
dxe_guid(EFI_FIRMWARE_VOLUME_PROTOCOL 389F751F-1838-4388-8390-CD8154BD27F8 protocol
         interfaces/framework/firmware_volume.h EFI_FIRMWARE_VOLUME_PROTOCOL_GUID)
dxe_guid(EFI_ACPI_SUPPORT_PROTOCOL DBFF9D55-89B7-46DA-BDDF-677D3DC0241D protocol
         interfaces/framework/acpi_support.h EFI_ACPI_SUPPORT_PROTOCOL_GUID)
dxe_guid(EFI_BOOT_SCRIPT_SAVE_PROTOCOL 470E1529-B79E-4E32-A0FE-6A156D29F9B2 protocol
         interfaces/framework/boot_script_save.h EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID)
dxe_guid(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL F33261E7-23CB-11D5-BD5C-0080C73C8881 protocol
         interfaces/framework/mp_services.h FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID)
dxe_guid(EFI_CPU_IO_PROTOCOL B0732526-38C8-4B40-8877-61C7B06AAC45 protocol
         interfaces/framework/cpu_io.h EFI_CPU_IO_PROTOCOL_GUID)
dxe_guid(EFI_SMM_BASE_PROTOCOL 1390954D-DA95-4227-9328-7282C217DAA8 protocol
         interfaces/framework/smm_base.h EFI_SMM_BASE_PROTOCOL_GUID)

# ---- The UEFI and PI standard ---------------------------------------------------------------------
dxe_guid(EFI_LOADED_IMAGE_PROTOCOL 5B1B31A1-9562-11D2-8E3F-00A0C969723B protocol
         interfaces/uefi/loaded_image.h EFI_LOADED_IMAGE_PROTOCOL_GUID STANDARD)
dxe_guid(EFI_ACPI_TABLE_PROTOCOL FFE06BDD-6107-46A6-7BB2-5A9C7EC5275C protocol
         interfaces/uefi/acpi_table.h EFI_ACPI_TABLE_PROTOCOL_GUID STANDARD)
dxe_guid(EFI_FIRMWARE_VOLUME2_PROTOCOL 220E73B6-6BDB-4413-8405-B974B108619A protocol
         interfaces/pi/firmware_volume2.h EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID STANDARD)
dxe_guid(EFI_ACPI_SDT_PROTOCOL EB97088E-CFDF-49C6-BE4B-D906A5B20E86 protocol
         interfaces/pi/acpi_sdt.h EFI_ACPI_SDT_PROTOCOL_GUID STANDARD)
dxe_guid(EFI_S3_SAVE_STATE_PROTOCOL E857CAF6-C046-45DC-BE3F-EE0765FBA887 protocol
         interfaces/pi/s3_save_state.h EFI_S3_SAVE_STATE_PROTOCOL_GUID STANDARD)
dxe_guid(EFI_MP_SERVICES_PROTOCOL 3FDDA605-A76E-4F46-AD29-12F4531B3D08 protocol
         interfaces/uefi/mp_services.h EFI_MP_SERVICES_PROTOCOL_GUID STANDARD CNAME gEfiMpServiceProtocolGuid)
dxe_guid(EFI_CPU_IO2_PROTOCOL AD61F191-AE5F-4C0E-B9FA-E869D288C64F protocol
         interfaces/pi/cpu_io2.h EFI_CPU_IO2_PROTOCOL_GUID STANDARD)
