// The older ACPI-support protocol over EFI_ACPI_TABLE_PROTOCOL and
// EFI_ACPI_SDT_PROTOCOL. Its handles are the table keys the two share.
// GetAcpiTable hands out a copy the caller frees (the SDT protocol hands out
// the core's own table); SetAcpiTable adds, replaces or removes through the
// table protocol, which checksums and publishes as it installs, so
// PublishTables has nothing left to do.
#include "bridge/bridge.h"
#include "fwsupport/services.h"

namespace {

constexpr uint32_t AcpiHeaderSize = 36;

// Versions the table protocol can publish a table in: every one from 1.0b up.
// It cannot keep a table out of the root tables, as version NONE alone asks.
constexpr uint32_t PublishedVersions = ~EFI_ACPI_TABLE_VERSION_NONE;

uint32_t TableLength(const void* Table) { return static_cast<const EFI_ACPI_SDT_HEADER*>(Table)->Length; }

EFI_STATUS EFIAPI GetAcpiTable(EFI_ACPI_SUPPORT_PROTOCOL* This, int64_t Index, void** Table, uint32_t* Version,
                               UINTN* Handle) {
  if (This == nullptr || Table == nullptr || Version == nullptr || Handle == nullptr || Index < 0)
    return EFI_INVALID_PARAMETER;
  EFI_ACPI_SDT_HEADER* Installed = nullptr;
  EFI_ACPI_TABLE_VERSION Versions = 0;
  UINTN Key = 0;
  EFI_STATUS Status = gBridge.AcpiSdt->GetAcpiTable(UINTN(Index), &Installed, &Versions, &Key);
  if (EFI_ERROR(Status)) return Status;
  void* Copy = nullptr;
  Status = BootServices()->AllocatePool(EfiBootServicesData, Installed->Length, &Copy);
  if (EFI_ERROR(Status)) return Status;
  BootServices()->CopyMem(Copy, Installed, Installed->Length);
  *Table = Copy;
  *Version = Versions;
  *Handle = Key;
  return EFI_SUCCESS;
}

// The installed table behind Key, as the core keeps it; null when none is.
const EFI_ACPI_SDT_HEADER* InstalledTable(UINTN Key) {
  for (UINTN Index = 0;; ++Index) {
    EFI_ACPI_SDT_HEADER* Table = nullptr;
    EFI_ACPI_TABLE_VERSION Versions = 0;
    UINTN TableKey = 0;
    if (EFI_ERROR(gBridge.AcpiSdt->GetAcpiTable(Index, &Table, &Versions, &TableKey))) return nullptr;
    if (TableKey == Key) return Table;
  }
}

EFI_STATUS Install(const void* Table, UINTN* Key) {
  EFI_ACPI_TABLE_PROTOCOL* Acpi = gBridge.AcpiTable;
  return Acpi->InstallAcpiTable(Acpi, const_cast<void*>(Table), TableLength(Table), Key);
}

// The old table leaves before the new one comes, so that a core that holds one
// FADT takes the new one; should the new one be refused, a copy of the old one
// is installed again and *Handle names it.
EFI_STATUS Replace(void* Table, UINTN* Handle) {
  const EFI_ACPI_SDT_HEADER* Old = InstalledTable(*Handle);
  if (Old == nullptr) return EFI_NOT_FOUND;
  void* Saved = nullptr;
  EFI_STATUS Status = BootServices()->AllocatePool(EfiBootServicesData, Old->Length, &Saved);
  if (EFI_ERROR(Status)) return Status;
  BootServices()->CopyMem(Saved, Old, Old->Length);
  Status = gBridge.AcpiTable->UninstallAcpiTable(gBridge.AcpiTable, *Handle);
  if (!EFI_ERROR(Status)) {
    UINTN Key = 0;
    Status = Install(Table, &Key);
    if (!EFI_ERROR(Status)) {
      *Handle = Key;
    } else if (!EFI_ERROR(Install(Saved, &Key))) {
      *Handle = Key;
    }
  }
  BootServices()->FreePool(Saved);
  return Status;
}

// Table null: remove the table behind *Handle. *Handle 0: add Table, *Handle
// then names it. Otherwise Table replaces the one behind *Handle. The table
// protocol always sets the checksum, which Checksum TRUE asks for and FALSE
// leaves to a caller whose checksum is already right.
EFI_STATUS EFIAPI SetAcpiTable(EFI_ACPI_SUPPORT_PROTOCOL* This, void* Table, BOOLEAN Checksum, uint32_t Version,
                               UINTN* Handle) {
  if (This == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  if (Table == nullptr) {
    if (*Handle == 0) return EFI_INVALID_PARAMETER;
    return gBridge.AcpiTable->UninstallAcpiTable(gBridge.AcpiTable, *Handle);
  }
  if (TableLength(Table) < AcpiHeaderSize) return EFI_INVALID_PARAMETER;
  if ((Version & PublishedVersions) == 0) return EFI_UNSUPPORTED;
  if (*Handle == 0) return Install(Table, Handle);
  return Replace(Table, Handle);
}

EFI_STATUS EFIAPI PublishTables(EFI_ACPI_SUPPORT_PROTOCOL* This, uint32_t Version) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

}  // namespace

void BridgeAcpiSupport(EFI_ACPI_TABLE_PROTOCOL* AcpiTable, EFI_ACPI_SDT_PROTOCOL* AcpiSdt) {
  gBridge.AcpiSupport.GetAcpiTable = GetAcpiTable;
  gBridge.AcpiSupport.SetAcpiTable = SetAcpiTable;
  gBridge.AcpiSupport.PublishTables = PublishTables;
  gBridge.AcpiTable = AcpiTable;
  gBridge.AcpiSdt = AcpiSdt;
}
