// Framework ACPI support over the tables the real core publishes: the XSDT
// behind the ACPI 2.0 configuration table, read afresh at every call because
// the core moves it when tables are added.
#include "interfaces/framework/acpi_support.h"
#include "interfaces/uefi/acpi_table.h"
#include "tools/uefi_harness/harness.h"

namespace {

struct Rsdp {
  char Signature[8];
  uint8_t Checksum;
  char OemId[6];
  uint8_t Revision;
  uint32_t RsdtAddress;
  uint32_t Length;
  uint64_t XsdtAddress;
} __attribute__((packed));
static_assert(offsetof(Rsdp, XsdtAddress) == 24);

// Tables in the XSDT serve every ACPI version the Framework protocol names.
constexpr uint32_t AllTableVersions = (1u << 1) | (1u << 2) | (1u << 3);

const EFI_ACPI_DESCRIPTION_HEADER* Xsdt() {
  for (UINTN I = 0; I < gST->NumberOfTableEntries; ++I) {
    const EFI_CONFIGURATION_TABLE& T = gST->ConfigurationTable[I];
    if (!GuidEquals(T.VendorGuid, EFI_ACPI_20_TABLE_GUID)) continue;
    auto* R = static_cast<const Rsdp*>(T.VendorTable);
    if (R == nullptr || R->Revision < 2 || R->XsdtAddress == 0) return nullptr;
    return reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(R->XsdtAddress);
  }
  return nullptr;
}

EFI_STATUS EFIAPI GetAcpiTable(EFI_ACPI_SUPPORT_PROTOCOL*, int64_t Index, void** Table, uint32_t* Version,
                               UINTN* Handle) {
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

unsigned XsdtEntryCount() {
  const EFI_ACPI_DESCRIPTION_HEADER* X = Xsdt();
  if (X == nullptr || X->Length < sizeof(EFI_ACPI_DESCRIPTION_HEADER)) return 0;
  return (X->Length - sizeof(EFI_ACPI_DESCRIPTION_HEADER)) / sizeof(uint64_t);
}

const EFI_ACPI_DESCRIPTION_HEADER* XsdtEntry(unsigned Index) {
  const EFI_ACPI_DESCRIPTION_HEADER* X = Xsdt();
  if (X == nullptr || Index >= XsdtEntryCount()) return nullptr;
  uint64_t Address;
  CopyMemory(&Address, reinterpret_cast<const uint8_t*>(X) + sizeof(EFI_ACPI_DESCRIPTION_HEADER) + 8 * Index, sizeof Address);
  return reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(Address);
}

EFI_STATUS InstallAcpiSupport() {
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallProtocolInterface(&Handle, &EFI_ACPI_SUPPORT_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gAcpiSupport);
}
