// The ACPI table protocol and the configuration-table GUID of the ACPI 2.0+ RSDP.
#pragma once

#include "interfaces/uefi/base.h"

constexpr EFI_GUID EFI_ACPI_20_TABLE_GUID = {
    0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

constexpr EFI_GUID EFI_ACPI_TABLE_PROTOCOL_GUID = {
    0xFFE06BDD, 0x6107, 0x46A6, {0x7B, 0xB2, 0x5A, 0x9C, 0x7E, 0xC5, 0x27, 0x5C}};

struct EFI_ACPI_TABLE_PROTOCOL {
  EFI_STATUS(EFIAPI* InstallAcpiTable)(EFI_ACPI_TABLE_PROTOCOL* This, void* AcpiTableBuffer,
                                       UINTN AcpiTableBufferSize, UINTN* TableKey);
  EFI_STATUS(EFIAPI* UninstallAcpiTable)(EFI_ACPI_TABLE_PROTOCOL* This, UINTN TableKey);
};
