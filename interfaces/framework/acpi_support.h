// Framework ACPI-support protocol: the platform's installed tables by index.
#pragma once

#include "interfaces/uefi/base.h"

constexpr EFI_GUID EFI_ACPI_SUPPORT_PROTOCOL_GUID = {
    0xDBFF9D55, 0x89B7, 0x46DA, {0xBD, 0xDF, 0x67, 0x7D, 0x3D, 0xC0, 0x24, 0x1D}};

struct EFI_ACPI_SUPPORT_PROTOCOL {
  EFI_STATUS(EFIAPI* GetAcpiTable)(EFI_ACPI_SUPPORT_PROTOCOL* This, int64_t Index, void** Table, uint32_t* Version,
                                   UINTN* Handle);
  void* SetAcpiTable;
  void* PublishTables;
};
