// What the simulated platform's loader knows of a driver image in the host build.
// Each driver folder's module description generates one of these (cmake/DxeDriver.cmake),
// compiled into the image's own host object; the PE32+ build has no use for it.
#pragma once

#include <stddef.h>

#include "interfaces/uefi/system_table.h"

struct DxeDriverImage {
  const char* Name;  // the image and user-interface name
  EFI_IMAGE_ENTRY_POINT Entry;
  EFI_GUID FileGuid;
  const EFI_GUID* Depex;  // protocols that must all be installed before the entry point runs
  size_t DepexCount;
  // Gives the image the state of a fresh load: its module state and its own copy of
  // the support library's state zeroed.
  void (*LoadImageState)(const DxeDriverImage& Image);
  // The image's own copy of the support library's entry convention, for tests that
  // call one routine of the image without running its entry point.
  void (*KeepServiceTables)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
  // The module-state instance, by its name in the module description: where the host
  // build keeps it, and how large it is.
  const char* StateName;
  void* State;
  size_t StateSize;
};
