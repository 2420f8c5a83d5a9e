// Firmware-service access: the image handle and service tables kept at entry.
#pragma once

#include "interfaces/uefi/system_table.h"

struct FirmwareServices {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_BOOT_SERVICES* BootServices;
  EFI_RUNTIME_SERVICES* RuntimeServices;
};

// One copy per driver image; zero until the entry point keeps the tables.
extern FirmwareServices gServices;

// Entry convention: the first thing every entry point does.
void KeepServiceTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

inline EFI_BOOT_SERVICES* BootServices() { return gServices.BootServices; }
inline EFI_RUNTIME_SERVICES* RuntimeServices() { return gServices.RuntimeServices; }
inline EFI_HANDLE ImageHandle() { return gServices.ImageHandle; }
