// The ACPI step: the processor SSDTs read from their file, those this boot's
// features call for installed, the tables the ASL code loads at run time kept
// in reserved memory, and their addresses patched into CpuSsdt.
#include "coretune/acpi_tables.h"
#include "coretune/coretune.h"
#include "fwsupport/services.h"
#include "fwsupport/support.h"

namespace {

// Tables the ASL code loads at run time when the package has several logical processors.
constexpr SsdtId ReservedCopies[] = {SsdtApIst, SsdtCpu0Cst, SsdtApCst};

// An error stops the step: nothing read so far is installed and nothing is kept.
EFI_STATUS Abandon(EFI_STATUS Status) {
  for (unsigned I = 0; I < SsdtCount; ++I) ReleaseSsdt(static_cast<SsdtId>(I));
  return Status;
}

EFI_STATUS Install(SsdtId Id) {
  uint8_t* Table = CoreTune().Ssdt[Id];
  if (Table == nullptr) return EFI_NOT_FOUND;
  EFI_ACPI_TABLE_PROTOCOL* Acpi = CoreTune().AcpiTable;
  if (Acpi == nullptr) return EFI_UNSUPPORTED;
  UINTN Key = 0;
  return Acpi->InstallAcpiTable(Acpi, Table, TableLength(Table), &Key);
}

EFI_STATUS KeepReservedCopy(SsdtId Id) {
  uint8_t* Table = CoreTune().Ssdt[Id];
  if (Table == nullptr) return EFI_NOT_FOUND;
  uint32_t Length = TableLength(Table);
  void* Buffer = nullptr;
  uint32_t Pages = 0;
  if (EFI_ERROR(AllocateBelow4GiB(EfiReservedMemoryType, Length, &Buffer, &Pages))) return EFI_OUT_OF_RESOURCES;
  auto* Copy = static_cast<uint8_t*>(Buffer);
  BootServices()->CopyMem(Copy, Table, Length);
  ReleaseSsdt(Id);
  CoreTune().SsdtCopyPages[Id] = Pages;
  HoldSsdt(Id, Copy);
  SetTableChecksum(Copy, Length, AcpiChecksumOffset);
  return EFI_SUCCESS;
}

}  // namespace

// The tables this boot's features always use; a file without one of them does
// not belong to this driver, and nothing of it is installed. Without ApTst the
// other processors would lack the throttling states CPU0 has.
bool HasNeededSsdts(bool PolicyTables) {
  uint32_t Flags = FeatureFlags();
  const uint8_t* const* T = CoreTune().Ssdt;
  if (PolicyTables) {
    if ((CoreTune().Config->FunctionEnables->Flags & EnableZentrill) != 0 && T[SsdtZentrill] == nullptr) return false;
    if (CoreTune().Config->PowerLimits->CtdpAcpiTable == 1 && T[SsdtCtdpB] == nullptr) return false;
  }
  if (T[SsdtCpuSsdt] == nullptr) return false;
  if ((Flags & PmfPStates) != 0 && T[SsdtCpu0Ist] == nullptr) return false;
  if ((Flags & PmfMultiThread) != 0) {
    if (T[SsdtApIst] == nullptr || T[SsdtCpu0Cst] == nullptr || T[SsdtApCst] == nullptr) return false;
  } else if ((Flags & PmfCStateMask) != 0 && T[SsdtCpu0Cst] == nullptr) {
    return false;
  }
  if ((Flags & PmfTStates) != 0) {
    if (T[SsdtCpu0Tst] == nullptr) return false;
    if ((Flags & PmfMultiThread) != 0 && T[SsdtApTst] == nullptr) return false;
  }
  return true;
}

void SetTableChecksum(uint8_t* Table, uint32_t Length, uint32_t Offset) {
  if (Offset >= Length) return;
  Table[Offset] = 0;
  uint8_t Sum = 0;
  for (uint32_t I = 0; I < Length; ++I) Sum = static_cast<uint8_t>(Sum + Table[I]);
  Table[Offset] = static_cast<uint8_t>(0 - Sum);
}

EFI_STATUS LoadAcpiTables() {
  EFI_FIRMWARE_VOLUME_PROTOCOL* Fv = nullptr;
  if (EFI_ERROR(LocateSsdtVolume(&Fv))) return EFI_NOT_FOUND;

  for (unsigned I = 0; I < SsdtCount; ++I) {
    CoreTune().Ssdt[I] = nullptr;
    CoreTune().SsdtAddress[I] = 0;
    CoreTune().SsdtLength[I] = 0;
    CoreTune().SsdtCopyPages[I] = 0;
  }
  EFI_STATUS Status = ReadSsdtFile(Fv);
  if (EFI_ERROR(Status)) return Abandon(Status);

  uint32_t Flags = FeatureFlags();

  if ((Flags & PmfPStates) != 0) {
    Install(SsdtCpu0Ist);
    ReleaseSsdt(SsdtCpu0Ist);
  }

  if ((Flags & PmfMultiThread) != 0) {
    for (SsdtId Id : ReservedCopies) {
      if (EFI_ERROR(KeepReservedCopy(Id))) return Abandon(EFI_OUT_OF_RESOURCES);
    }
  } else {
    if ((Flags & PmfCStateMask) != 0) Install(SsdtCpu0Cst);
    ReleaseSsdt(SsdtCpu0Cst);
    ReleaseSsdt(SsdtApIst);
    ReleaseSsdt(SsdtApCst);
  }

  PatchCpuSsdt(CoreTune().Ssdt[SsdtCpuSsdt]);
  // Without P-states Cpu0Ist is not installed, but its address still goes into the package.
  ReleaseSsdt(SsdtCpu0Ist);

  EFI_STATUS Result = Install(SsdtCpuSsdt);
  ReleaseSsdt(SsdtCpuSsdt);

  if ((Flags & PmfTStates) != 0) {
    Result = Install(SsdtCpu0Tst);
    if ((Flags & PmfMultiThread) != 0) Result = Install(SsdtApTst);
  }
  ReleaseSsdt(SsdtCpu0Tst);
  ReleaseSsdt(SsdtApTst);

  if ((CoreTune().Config->FunctionEnables->Flags & EnableZentrill) != 0 && CoreTune().Ssdt[SsdtZentrill] != nullptr)
    Result = Install(SsdtZentrill);
  ReleaseSsdt(SsdtZentrill);

  if (CoreTune().Config->PowerLimits->CtdpAcpiTable == 1 && CoreTune().Ssdt[SsdtCtdpB] != nullptr)
    Result = Install(SsdtCtdpB);
  ReleaseSsdt(SsdtCtdpB);

  return Result;
}
