// The FADT installed again while C-states are in use, its C3 latency set when
// C3 is: found through the ACPI-support protocol, installed through the
// ACPI-table protocol.
#include "coretune/acpi_tables.h"
#include "coretune/coretune.h"
#include "fwsupport/services.h"

namespace {

constexpr uint32_t FadtSearchMasks[] = {AcpiVersion10b, AcpiVersion20, AcpiVersion30};

}  // namespace

EFI_STATUS FindAcpiTable(uint32_t Signature, uint32_t VersionMask, void** Table, UINTN* Handle) {
  EFI_ACPI_SUPPORT_PROTOCOL* Support = CoreTune().AcpiSupport;
  if (Support == nullptr) return EFI_UNSUPPORTED;
  for (int64_t Index = 0;; ++Index) {
    void* Copy = nullptr;
    uint32_t Version = 0;
    UINTN CopyHandle = 0;
    EFI_STATUS Status = Support->GetAcpiTable(Support, Index, &Copy, &Version, &CopyHandle);
    if (EFI_ERROR(Status)) return Status;
    if (Copy == nullptr) continue;
    if (ReadLe32(static_cast<const uint8_t*>(Copy)) == Signature && (Version & VersionMask) != 0) {
      *Table = Copy;
      *Handle = CopyHandle;
      return Status;
    }
    BootServices()->FreePool(Copy);
  }
}

// A core that keeps the first FADT it was given refuses a second one
// (EFI_ACCESS_DENIED); the ACPI-support protocol can still replace the table
// behind the handle it gave out, and publish the change.
static EFI_STATUS ReplaceFadtThroughSupport(uint8_t* Fadt, uint32_t Versions, UINTN Handle) {
  EFI_ACPI_SUPPORT_PROTOCOL* Support = CoreTune().AcpiSupport;
  if (Support == nullptr || Support->SetAcpiTable == nullptr || Support->PublishTables == nullptr)
    return EFI_UNSUPPORTED;
  UINTN Target = Handle;
  EFI_STATUS Status = Support->SetAcpiTable(Support, Fadt, TRUE, Versions, &Target);
  if (EFI_ERROR(Status)) return Status;
  return Support->PublishTables(Support, Versions);
}

// SetAcpiTable replaces a table by removing it and adding the new one: an add
// that fails there leaves no FADT at all. So only the refusal a core may give
// for a second single table goes that way; any other failure leaves the
// platform's FADT as it is.
static EFI_STATUS InstallFadt(uint8_t* Fadt, uint32_t Length, uint32_t Versions, UINTN Handle) {
  EFI_STATUS Status = EFI_UNSUPPORTED;
  if (EFI_ACPI_TABLE_PROTOCOL* Acpi = CoreTune().AcpiTable) {
    UINTN Key = 0;
    Status = Acpi->InstallAcpiTable(Acpi, Fadt, Length, &Key);
    if (!EFI_ERROR(Status)) {
      CoreTune().FadtRoute = FadtInstalled;
      return Status;
    }
  }
  if (Status == EFI_ACCESS_DENIED) Status = ReplaceFadtThroughSupport(Fadt, Versions, Handle);
  CoreTune().FadtRoute = EFI_ERROR(Status) ? FadtRefused : FadtReplacedBySupport;
  return Status;
}

static EFI_STATUS FindAndPatchFadt() {
  void* Interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&EFI_ACPI_SUPPORT_PROTOCOL_GUID, nullptr, &Interface)))
    Interface = nullptr;
  CoreTune().AcpiSupport = static_cast<EFI_ACPI_SUPPORT_PROTOCOL*>(Interface);

  uint8_t* Fadt = nullptr;
  UINTN Handle = 0;
  uint32_t Versions = 0;  // the versions whose search found the FADT
  for (uint32_t Mask : FadtSearchMasks) {
    void* Found = nullptr;
    UINTN FoundHandle = 0;
    if (EFI_ERROR(FindAcpiTable(FadtSignature, Mask, &Found, &FoundHandle))) continue;
    Versions = (Fadt != nullptr && FoundHandle == Handle ? Versions : 0) | Mask;
    if (Fadt != nullptr) BootServices()->FreePool(Fadt);
    Fadt = static_cast<uint8_t*>(Found);
    Handle = FoundHandle;
  }
  if (Fadt == nullptr) return EFI_NOT_FOUND;

  EFI_STATUS Status = EFI_NOT_FOUND;  // a copy without a handle or without a length is not the platform's FADT
  uint32_t Length = TableLength(Fadt);
  if (Handle != 0 && Length != 0) {
    if ((FeatureFlags() & PmfC3) != 0 && FitsInTable(FadtPLvl3LatOffset, 2, Length))
      WriteLe16(Fadt + FadtPLvl3LatOffset, FadtC3Latency);
    Status = InstallFadt(Fadt, Length, Versions, Handle);
  }
  BootServices()->FreePool(Fadt);
  return Status;
}

EFI_STATUS PatchFadt() {
  CoreTune().FadtRoute = FadtNotPatched;
  CoreTune().FadtStatus = FindAndPatchFadt();
  return CoreTune().FadtStatus;
}
