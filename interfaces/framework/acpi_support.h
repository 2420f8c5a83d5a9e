// Framework ACPI-support protocol: the platform's installed tables by index.
#pragma once

#include "interfaces/uefi/base.h"

constexpr EFI_GUID EFI_ACPI_SUPPORT_PROTOCOL_GUID = {
    0xDBFF9D55, 0x89B7, 0x46DA, {0xBD, 0xDF, 0x67, 0x7D, 0x3D, 0xC0, 0x24, 0x1D}};

struct EFI_ACPI_SUPPORT_PROTOCOL {
  EFI_STATUS(EFIAPI* GetAcpiTable)(EFI_ACPI_SUPPORT_PROTOCOL* This, int64_t Index, void** Table, uint32_t* Version,
                                   UINTN* Handle);
  // Table null removes the table behind *Handle; *Handle 0 adds Table; otherwise
  // Table replaces the one behind *Handle. Checksum TRUE: the protocol sets it.
  EFI_STATUS(EFIAPI* SetAcpiTable)(EFI_ACPI_SUPPORT_PROTOCOL* This, void* Table, BOOLEAN Checksum, uint32_t Version,
                                   UINTN* Handle);
  // Makes the tables of those versions, as they now stand, the ones the OS finds.
  EFI_STATUS(EFIAPI* PublishTables)(EFI_ACPI_SUPPORT_PROTOCOL* This, uint32_t Version);
};
