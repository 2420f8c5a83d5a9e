// The processor declarations a board's DSDT would hold (PlatformCpus.asl):
// installed before any driver runs, so that an OS loading the processor SSDTs
// finds \_PR.CPU0 to \_PR.CPU7 already declared.
#include "interfaces/uefi/acpi_table.h"
#include "tools/uefi_harness/harness.h"

namespace {

const CHAR16 PlatformCpusPath[] = u"\\firmware\\PlatformCpus.aml";

}  // namespace

EFI_STATUS InstallPlatformCpuTable() {
  EFI_ACPI_TABLE_PROTOCOL* AcpiTable = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&EFI_ACPI_TABLE_PROTOCOL_GUID, nullptr, (void**)&AcpiTable);
  if (EFI_ERROR(Status)) return Status;
  uint8_t* Table = nullptr;
  UINTN Size = 0;
  Status = ReadBootFile(PlatformCpusPath, &Table, &Size);
  if (EFI_ERROR(Status)) return Status;
  UINTN Key = 0;
  Status = Size >= sizeof(EFI_ACPI_DESCRIPTION_HEADER) && reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(Table)->Length == Size
               ? AcpiTable->InstallAcpiTable(AcpiTable, Table, Size, &Key)
               : EFI_BAD_BUFFER_SIZE;
  gBS->FreePool(Table);
  return Status;
}
