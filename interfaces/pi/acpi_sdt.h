// EFI_ACPI_SDT_PROTOCOL: the installed ACPI tables by index, as the pointers
// the core keeps (not copies), with their versions and the keys the ACPI table
// protocol uninstalls them by. Only GetAcpiTable is typed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "interfaces/uefi/base.h"

constexpr EFI_GUID EFI_ACPI_SDT_PROTOCOL_GUID = {
    0xEB97088E, 0xCFDF, 0x49C6, {0xBE, 0x4B, 0xD9, 0x06, 0xA5, 0xB2, 0x0E, 0x86}};

typedef uint32_t EFI_ACPI_TABLE_VERSION;
constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_NONE = 1u << 0;
constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_1_0B = 1u << 1;
constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_2_0 = 1u << 2;
constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_3_0 = 1u << 3;
constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_4_0 = 1u << 4;
constexpr EFI_ACPI_TABLE_VERSION EFI_ACPI_TABLE_VERSION_5_0 = 1u << 5;

// The common header of every description table.
#pragma pack(push, 1)
struct EFI_ACPI_SDT_HEADER {
  uint32_t Signature;
  uint32_t Length;
  uint8_t Revision;
  uint8_t Checksum;
  char OemId[6];
  char OemTableId[8];
  uint32_t OemRevision;
  uint32_t CreatorId;
  uint32_t CreatorRevision;
};
#pragma pack(pop)
static_assert(sizeof(EFI_ACPI_SDT_HEADER) == 36);
static_assert(offsetof(EFI_ACPI_SDT_HEADER, OemTableId) == 16);

// The member takes no protocol instance.
typedef EFI_STATUS(EFIAPI* EFI_ACPI_GET_ACPI_TABLE2)(UINTN Index, EFI_ACPI_SDT_HEADER** Table,
                                                     EFI_ACPI_TABLE_VERSION* Version, UINTN* TableKey);

struct EFI_ACPI_SDT_PROTOCOL {
  EFI_ACPI_TABLE_VERSION AcpiVersion;
  EFI_ACPI_GET_ACPI_TABLE2 GetAcpiTable;
  void* RegisterNotify;
  void* Open;
  void* OpenSdt;
  void* Close;
  void* GetChild;
  void* GetOption;
  void* SetOption;
  void* FindPath;
};
static_assert(offsetof(EFI_ACPI_SDT_PROTOCOL, GetAcpiTable) == 8);
static_assert(sizeof(EFI_ACPI_SDT_PROTOCOL) == 80);
