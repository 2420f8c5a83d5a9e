// The tables the real core publishes: the XSDT behind the ACPI 2.0
// configuration table, read afresh at every call because the core moves it
// when tables are added.
#include "interfaces/uefi/acpi_table.h"
#include "tools/uefi_harness/harness.h"

namespace {

// Finds the ACPI 2.0 entry in the system configuration table, follows its root record to the XSDT,
// and gives out the number of entries and each table by index. Xsdt does the lookup for both
// public functions, which return 0 or null when it finds nothing usable.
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

const EFI_ACPI_DESCRIPTION_HEADER* Xsdt() {
  for (UINTN I = 0; I < gST->NumberOfTableEntries; ++I) {
    const EFI_CONFIGURATION_TABLE& T = gST->ConfigurationTable[I];
    if (!GuidEquals(T.VendorGuid, EFI_ACPI_20_TABLE_GUID)) continue;
    auto* R = static_cast<const Rsdp*>(T.VendorTable);
    // Revisions below 2 have no XSDT address field, so the revision is tested before that field is
    // read.
    if (R == nullptr || R->Revision < 2 || R->XsdtAddress == 0) return nullptr;
    return reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(R->XsdtAddress);
  }
  return nullptr;
}

}  // namespace

unsigned XsdtEntryCount() {
  const EFI_ACPI_DESCRIPTION_HEADER* X = Xsdt();
  if (X == nullptr || X->Length < sizeof(EFI_ACPI_DESCRIPTION_HEADER)) return 0;
  // With the 36-byte ACPI header, a Length of 60 gives 3 entries.
  return (X->Length - sizeof(EFI_ACPI_DESCRIPTION_HEADER)) / sizeof(uint64_t);
}

const EFI_ACPI_DESCRIPTION_HEADER* XsdtEntry(unsigned Index) {
  const EFI_ACPI_DESCRIPTION_HEADER* X = Xsdt();
  if (X == nullptr || Index >= XsdtEntryCount()) return nullptr;
  uint64_t Address;
  // Entries start right after the 36-byte header, so an 8-byte address may be misaligned and is
  // copied bytewise.
  CopyMemory(&Address, reinterpret_cast<const uint8_t*>(X) + sizeof(EFI_ACPI_DESCRIPTION_HEADER) + 8 * Index, sizeof Address);
  return reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(Address);
}

