// The backup-request and boot-identify UEFI variables.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "interfaces/uefi/base.h"

// Defines the vendor GUIDs, request values, attributes and byte layout for two UEFI variables, one
// asking for a flash backup and one holding a pair of image ids.
constexpr EFI_GUID BACKUP_REQUEST_VARIABLE_GUID = {
    0xD6AAEF94, 0xC251, 0x42E4, {0xB9, 0xEC, 0x26, 0xF0, 0xEA, 0x45, 0xED, 0xA8}};
constexpr EFI_GUID BIOS_BOOT_IDENTIFY_VARIABLE_GUID = {
    0x4EFDD949, 0xE871, 0x4A21, {0x96, 0xB6, 0xB1, 0x61, 0xB2, 0x71, 0xB9, 0xBF}};

enum BackupRequest : uint8_t {
  NoBackupRequest = 0,
  MirrorAfterReset = 1,
  MirrorNow = 2,
};

constexpr uint32_t BackupVariableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                              EFI_VARIABLE_RUNTIME_ACCESS;

// Byte-sized members leave no padding: 1 + 48 + 48 = 97 bytes, the second id starting at 49.
struct BiosBootIdentifyRecord {
  uint8_t Header;
  uint8_t PrimaryImageId[48];
  uint8_t BackupImageId[48];
};
static_assert(offsetof(BiosBootIdentifyRecord, PrimaryImageId) == 1);
static_assert(offsetof(BiosBootIdentifyRecord, BackupImageId) == 49);
static_assert(sizeof(BiosBootIdentifyRecord) == 97);
