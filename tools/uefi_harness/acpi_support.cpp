// Framework ACPI support over the tables the real core publishes (xsdt.cpp).
#include "interfaces/framework/acpi_support.h"
#include "tools/uefi_harness/harness.h"

namespace {

// Tables in the XSDT serve every ACPI version the Framework protocol names.
constexpr uint32_t AllTableVersions = (1u << 1) | (1u << 2) | (1u << 3);

// The caller gets a pool copy of the XSDT entry, so changing it leaves the published table alone.
// The handle is Index + 1: entry 0 has handle 1, and no table has handle 0.
EFI_STATUS EFIAPI GetAcpiTable(EFI_ACPI_SUPPORT_PROTOCOL*, int64_t Index, void** Table, uint32_t* Version,
                               UINTN* Handle) {
  // Without the sign test, the unsigned cast below would turn -1 into a huge index and answer
  // EFI_NOT_FOUND.
  if (Index < 0 || Table == nullptr || Version == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  if (uint64_t(Index) >= XsdtEntryCount()) return EFI_NOT_FOUND;
  const EFI_ACPI_DESCRIPTION_HEADER* Source = XsdtEntry(unsigned(Index));
  if (Source == nullptr) return EFI_NOT_FOUND;
  void* Copy = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, Source->Length, &Copy);
  if (EFI_ERROR(Status)) return Status;
  CopyMemory(Copy, Source, Source->Length);
  TrackHandedOut(Copy, PoolKind::AcpiTableCopy);
  *Table = Copy;
  *Version = AllTableVersions;
  *Handle = UINTN(Index) + 1;
  return EFI_SUCCESS;
}

EFI_ACPI_SUPPORT_PROTOCOL gAcpiSupport = {GetAcpiTable, nullptr, nullptr};

}  // namespace

EFI_STATUS InstallAcpiSupport() {
  // A null handle makes the firmware create a new one for the protocol.
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallProtocolInterface(&Handle, &EFI_ACPI_SUPPORT_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gAcpiSupport);
}
