/*
 * Stores the entry point's handle and table pointers in one global; SystemTable must not be null.
 */
#include "fwsupport/services.h"

FirmwareServices gServices;

void KeepServiceTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  gServices.ImageHandle = ImageHandle;
  gServices.SystemTable = SystemTable;
  gServices.BootServices = SystemTable->BootServices;
  gServices.RuntimeServices = SystemTable->RuntimeServices;
}
