// The ACPI table protocol, the configuration-table GUID of the ACPI 2.0+ RSDP,
// and the header every ACPI description table starts with.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "interfaces/uefi/base.h"

#pragma pack(push, 1)
// Gives the common start of an ACPI table and the interface that adds tables to or removes them
// from the core's set. Every field already falls on its natural boundary, so the one-byte packing
// moves nothing; it lowers the alignment to 1, and the header can then be laid over table bytes at
// an odd address.
struct EFI_ACPI_DESCRIPTION_HEADER {
  char Signature[4];
  uint32_t Length;
  uint8_t Revision;
  // The sum is taken modulo 256 over Length bytes: if the other bytes add up to 0x1F0, this one
  // must be 0x10.
  uint8_t Checksum;  // the whole table sums to 0
  char OemId[6];
  char OemTableId[8];
  uint32_t OemRevision;
  char CreatorId[4];
  uint32_t CreatorRevision;
};
#pragma pack(pop)
static_assert(sizeof(EFI_ACPI_DESCRIPTION_HEADER) == 36);
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, Length) == 4);
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, Revision) == 8);
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, Checksum) == 9);
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemId) == 10);
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemTableId) == 16);
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemRevision) == 24);
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, CreatorId) == 28);
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, CreatorRevision) == 32);

constexpr EFI_GUID EFI_ACPI_20_TABLE_GUID = {
    0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

constexpr EFI_GUID EFI_ACPI_TABLE_PROTOCOL_GUID = {
    0xFFE06BDD, 0x6107, 0x46A6, {0x7B, 0xB2, 0x5A, 0x9C, 0x7E, 0xC5, 0x27, 0x5C}};

struct EFI_ACPI_TABLE_PROTOCOL {
  // TableKey receives the key that UninstallAcpiTable takes later, so keep it.
  EFI_STATUS(EFIAPI* InstallAcpiTable)(EFI_ACPI_TABLE_PROTOCOL* This, void* AcpiTableBuffer,
                                       UINTN AcpiTableBufferSize, UINTN* TableKey);
  EFI_STATUS(EFIAPI* UninstallAcpiTable)(EFI_ACPI_TABLE_PROTOCOL* This, UINTN TableKey);
};
