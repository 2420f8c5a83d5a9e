// The processor SSDT file: the firmware volume that holds it, its raw sections
// read into the nine table buffers (Cpu0Ist patched as it is read), and the
// release of those buffers.
#include "coretune/acpi_tables.h"
#include "coretune/coretune.h"
#include "fwsupport/services.h"
#include "fwsupport/support.h"
#include "interfaces/coretune/processor_ssdt_file.h"
#include "interfaces/framework/firmware_volume.h"

namespace {

SsdtId IdOfTable(const uint8_t* Table, bool* Known) {
  for (unsigned I = 0; I < SsdtCount; ++I) {
    if (CompareBytes(Table + offsetof(AcpiTableHeader, OemTableId), SsdtOemIds[I].Id, 8) == 0) {
      *Known = true;
      return static_cast<SsdtId>(I);
    }
  }
  *Known = false;
  return SsdtCount;
}

// One raw section. Sections too short for a table header, or whose Length
// lies outside them, stop the step; tables of unknown ID are dropped.
EFI_STATUS TakeSection(uint8_t* Buffer, UINTN Size) {
  if (Size < 8) {
    BootServices()->FreePool(Buffer);
    return EFI_BUFFER_TOO_SMALL;
  }
  uint32_t Length = TableLength(Buffer);
  if (Length > Size || Size < sizeof(AcpiTableHeader) || Length < sizeof(AcpiTableHeader)) {
    BootServices()->FreePool(Buffer);
    return EFI_BAD_BUFFER_SIZE;
  }
  bool Known = false;
  SsdtId Id = IdOfTable(Buffer, &Known);
  if (!Known) {
    BootServices()->FreePool(Buffer);
    return EFI_SUCCESS;
  }
  ReleaseSsdt(Id);
  HoldSsdt(Id, Buffer);
  if (Id == SsdtCpu0Ist && (FeatureFlags() & PmfPStates) != 0) {
    EFI_STATUS Status = PatchPss(Buffer);
    if (EFI_ERROR(Status)) return Status;
    CoreTune().SsdtLength[Id] = TableLength(Buffer);
  }
  return EFI_SUCCESS;
}

}  // namespace

void HoldSsdt(SsdtId Id, uint8_t* Table) {
  CoreTune().Ssdt[Id] = Table;
  CoreTune().SsdtAddress[Id] = reinterpret_cast<uintptr_t>(Table);
  CoreTune().SsdtLength[Id] = TableLength(Table);
}

// A released table is never followed again; the "SSDT" package still receives
// where it lay and its Length, both recorded when it was held (or patched).
void ReleaseSsdt(SsdtId Id) {
  uint8_t* Table = CoreTune().Ssdt[Id];
  if (Table == nullptr) return;
  if (CoreTune().SsdtCopyPages[Id] != 0) {
    BootServices()->FreePages(reinterpret_cast<uintptr_t>(Table), CoreTune().SsdtCopyPages[Id]);
    CoreTune().SsdtCopyPages[Id] = 0;
  } else {
    BootServices()->FreePool(Table);
  }
  CoreTune().Ssdt[Id] = nullptr;
}

EFI_STATUS LocateSsdtVolume(EFI_FIRMWARE_VOLUME_PROTOCOL** Volume) {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  EFI_STATUS Status =
      BootServices()->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status) || Handles == nullptr) return EFI_NOT_FOUND;
  EFI_FIRMWARE_VOLUME_PROTOCOL* Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; ++I) {
    void* Interface = nullptr;
    if (EFI_ERROR(BootServices()->HandleProtocol(Handles[I], &EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, &Interface)) ||
        Interface == nullptr)
      continue;
    auto* Fv = static_cast<EFI_FIRMWARE_VOLUME_PROTOCOL*>(Interface);
    UINTN Size = 0;
    uint8_t Type = 0;
    uint32_t Attributes = 0;
    uint32_t Authentication = 0;
    if (Fv->ReadFile(Fv, &PROCESSOR_SSDT_FILE_GUID, nullptr, &Size, &Type, &Attributes, &Authentication) == EFI_SUCCESS)
      Found = Fv;
  }
  BootServices()->FreePool(Handles);
  if (Found == nullptr) return EFI_NOT_FOUND;
  *Volume = Found;
  return EFI_SUCCESS;
}

EFI_STATUS ReadSsdtFile(EFI_FIRMWARE_VOLUME_PROTOCOL* Fv) {
  for (UINTN Instance = 0;; ++Instance) {
    void* Buffer = nullptr;
    UINTN Size = 0;
    uint32_t Authentication = 0;
    EFI_STATUS Status =
        Fv->ReadSection(Fv, &PROCESSOR_SSDT_FILE_GUID, EFI_SECTION_RAW, Instance, &Buffer, &Size, &Authentication);
    // Past the last section (not found), or one that cannot be read: the list ends.
    if (EFI_ERROR(Status)) return HasNeededSsdts(Status != EFI_NOT_FOUND) ? EFI_SUCCESS : Status;
    if (Buffer == nullptr) return EFI_BUFFER_TOO_SMALL;
    Status = TakeSection(static_cast<uint8_t*>(Buffer), Size);
    if (EFI_ERROR(Status)) return Status;
  }
}
