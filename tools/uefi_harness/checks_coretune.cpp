// What CoreTuneDxe published, read back through the real core whatever
// platform it ran on: its protocols and handles, the NVS area in the memory
// map, the SSDTs in the real XSDT, the ratio list and the FADT.
#include "coretune/registers.h"
#include "fwsupport/hardware_access.h"
#include "interfaces/coretune/pm_nvs_area.h"
#include "interfaces/coretune/pm_policy.h"
#include "interfaces/coretune/pstate_info.h"
#include "interfaces/uefi/loaded_image.h"
#include "tools/uefi_harness/harness.h"

namespace {

// Compares what the driver left in the firmware with its policy and with itself, reporting through
// Check and CheckValue. The protocol check runs first because it yields the NVS area, whose
// PmFeatureFlags then decide which SSDTs the XSDT must hold, whether the ratio list must be empty
// and whether the FADT's C3 latency is checked. AML is not parsed: a byte pattern is found and
// operands are read at fixed distances from it, so the offsets depend on the table shapes that
// ssdtcheck enforces.
constexpr unsigned PssEntrySize = 33;
constexpr unsigned FadtPLvl3Latency = 98;
constexpr uint16_t FadtC3LatencyWhenC3 = 57;

// Copies the bytes because DWords inside AML have no alignment.
uint32_t Read32(const uint8_t* P) {
  uint32_t V;
  CopyMemory(&V, P, sizeof V);
  return V;
}

// An OEM table ID is 8 bytes with no guaranteed terminator, so Id is padded with zeros and all 8
// are compared: "ApIst" matches only when three zero bytes follow it.
bool IdIs(const EFI_ACPI_DESCRIPTION_HEADER* T, const char* Id) {
  char Padded[8] = {};
  for (int I = 0; I < 8 && Id[I]; ++I) Padded[I] = Id[I];
  return SameBytes(T->OemTableId, Padded, 8);
}

bool SignatureIs(const EFI_ACPI_DESCRIPTION_HEADER* T, const char* Signature) { return SameBytes(T->Signature, Signature, 4); }

// Returns the last match and counts them all, so callers can detect duplicates. A null OemTableId
// accepts any ID; with no match the result is null and the count 0.
const EFI_ACPI_DESCRIPTION_HEADER* FindInstalled(const char* Signature, const char* OemTableId, unsigned* Count) {
  const EFI_ACPI_DESCRIPTION_HEADER* Found = nullptr;
  *Count = 0;
  for (unsigned I = 0; I < XsdtEntryCount(); ++I) {
    const EFI_ACPI_DESCRIPTION_HEADER* T = XsdtEntry(I);
    if (T == nullptr || !SignatureIs(T, Signature) || (OemTableId && !IdIs(T, OemTableId))) continue;
    Found = T;
    ++*Count;
  }
  return Found;
}

// First position of Pattern (Length bytes) in the table's body, or null.
const uint8_t* FindBytes(const EFI_ACPI_DESCRIPTION_HEADER* T, const char* Pattern, unsigned Length) {
  auto* Bytes = reinterpret_cast<const uint8_t*>(T);
  // The search starts after the header, so the table's own signature and ID cannot match.
  for (uint32_t P = sizeof(EFI_ACPI_DESCRIPTION_HEADER); P + Length <= T->Length; ++P)
    if (SameBytes(Bytes + P, Pattern, Length)) return Bytes + P;
  return nullptr;
}

void CheckProtocols(EFI_HANDLE Image, PmNvsArea** AreaOut) {
  *AreaOut = nullptr;
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &PSTATE_INFO_PROTOCOL_GUID, nullptr, &Count, &Handles);
  if (Check("PStateInfoProtocol on exactly one handle", !EFI_ERROR(Status) && Count == 1)) {
    void* Marker = nullptr;
    CheckValue("PmInitDoneProtocol on the PStateInfoProtocol handle",
               gBS->HandleProtocol(Handles[0], &PM_INIT_DONE_PROTOCOL_GUID, &Marker), EFI_SUCCESS);
    Check("PStateInfoProtocol not on the image handle", Handles[0] != Image);
  }
  // Freed outside the check above, so that a buffer with the wrong number of handles is released
  // too.
  if (Handles) gBS->FreePool(Handles);

  PmNvsAreaProtocol* OnImage = nullptr;
  PmNvsAreaProtocol* Located = nullptr;
  CheckValue("PmNvsAreaProtocol on the image handle",
             gBS->HandleProtocol(Image, &PM_NVS_AREA_PROTOCOL_GUID, (void**)&OnImage), EFI_SUCCESS);
  gBS->LocateProtocol(&PM_NVS_AREA_PROTOCOL_GUID, nullptr, (void**)&Located);
  // The null test matters: if both lookups failed, two null pointers would compare equal.
  Check("LocateProtocol finds the same PmNvsAreaProtocol", OnImage != nullptr && OnImage == Located);

  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  gBS->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void**)&Loaded);
  Check("unload function set in the loaded-image protocol", Loaded != nullptr && Loaded->Unload != nullptr);
  if (OnImage) *AreaOut = OnImage->Area;
}

void CheckNvsArea(const PmNvsArea* Area, const PmPolicyProtocol* Policy) {
  if (!Check("PmNvsArea present", Area != nullptr)) return;
  auto Address = reinterpret_cast<uint64_t>(Area);
  // Tests the end of the area, not just its start, because the SSDT's region holds the address in
  // a DWord.
  Check("PmNvsArea below 4 GiB", Address + sizeof(PmNvsArea) <= 0x100000000ull);
  // Starts as a value that is not EfiACPIMemoryNVS, so a lookup that leaves it untouched also
  // fails the type check.
  uint32_t Type = ~0u;
  Check("PmNvsArea covered by the memory map", MemoryTypeAt(Address, &Type));
  CheckValue("PmNvsArea memory type is ACPI NVS", Type, EfiACPIMemoryNVS);
  CheckValue("PmNvsArea revision", Area->Revision, 1);
  CheckValue("PmNvsArea fixed value 1", Area->FixedValue1, 0x1000);
  CheckValue("PmNvsArea fixed value 2", Area->FixedValue2, 4);
  CheckValue("PmNvsArea fixed value 3", Area->FixedValue3, 0x810);
  CheckValue("PmNvsArea fixed value 4", Area->FixedValue4, 4);
  CheckValue("PmNvsArea Zentrill flag from the policy", Area->ZentrillFlags, 1);
  uint32_t Eax = 0;
  ReadCpuid(1, &Eax, nullptr, nullptr, nullptr);
  // Clears bits 12 to 15 and 28 to 31, leaving family, model and stepping: 0x000316F2 would be
  // expected as 0x000306F2.
  CheckValue("PmNvsArea processor signature", Area->CpuSignature, Eax & ~0xF000F000u);
  auto* Bytes = reinterpret_cast<const uint8_t*>(Area);
  bool ReservedZero = Bytes[offsetof(PmNvsArea, Reserved1)] == 0 && Bytes[offsetof(PmNvsArea, Reserved3)] == 0;
  for (size_t I = 0; I < sizeof Area->Reserved2; ++I) ReservedZero = ReservedZero && Area->Reserved2[I] == 0;
  Check("PmNvsArea reserved bytes 5, 58 to 74 and 82 are zero", ReservedZero);
  // The guest's temperature target register reads 0, so the published targets
  // are the plain offsets.
  if (Policy->Config->ThermalSettings->Flags & ReportTempTargets) {
    uint64_t Target = (ReadMsr(MSR_TEMPERATURE_TARGET) >> 16) & 0xFF;
    uint64_t Offset = (ReadMsr(MSR_TEMPERATURE_TARGET) >> 8) & 0xFF;
    // The results wrap to one byte. A target of 100 with offset 10 gives 105, 108 and 90; a target
    // of 2 with offset 5 gives 0xFD for the difference.
    CheckValue("PmNvsArea temperature target plus 5", Area->TempTargetPlus5, (Target + 5) & 0xFF);
    CheckValue("PmNvsArea temperature target plus 8", Area->TempTargetPlus8, (Target + 8) & 0xFF);
    CheckValue("PmNvsArea temperature target minus offset", Area->TempTargetMinusOffset, (Target - Offset) & 0xFF);
  }
  Print("harness: PmFeatureFlags ");
  PrintHex(Area->PmFeatureFlags);
  PrintLine("");
  // What the ASL code reads, for the run script to compare with the simulated board.
  DumpBytes("PmNvsArea", Area, sizeof(PmNvsArea));
}

// Installed false means the table must be absent from the XSDT, not that it is ignored.
struct ExpectedSsdt {
  const char* Id;
  bool Installed;
};

void CheckSsdts(const PmNvsArea* Area, const PmPolicyProtocol* Policy) {
  uint32_t Flags = Area->PmFeatureFlags;
  // With several threads Cpu0Cst must stay out of the XSDT and is checked as a memory copy further
  // down; with one thread it is expected in the XSDT whenever a C-state flag is set.
  bool MultiThread = (Flags & PmfMultiThread) != 0;
  bool TStates = (Flags & PmfTStates) != 0;
  const ExpectedSsdt Expected[] = {
      {"CpuSsdt", true},
      {"Cpu0Ist", (Flags & PmfPStates) != 0},
      {"Cpu0Cst", !MultiThread && (Flags & PmfCStateMask) != 0},
      {"ApIst", false},
      {"ApCst", false},
      {"Cpu0Tst", TStates},
      {"ApTst", TStates && MultiThread},
      {"Zentrill", (Policy->Config->FunctionEnables->Flags & EnableZentrill) != 0},
      {"CtdpB", Policy->Config->PowerLimits->CtdpAcpiTable == 1},
  };
  for (const ExpectedSsdt& E : Expected) {
    unsigned Count = 0;
    const EFI_ACPI_DESCRIPTION_HEADER* T = FindInstalled("SSDT", E.Id, &Count);
    // The count must be exactly 1 or 0, so a table installed twice fails as well.
    CheckValue("SSDT installed in the XSDT", Count, E.Installed ? 1 : 0, E.Id);
    if (T != nullptr) CheckValue("SSDT checksum", ByteSum(T, T->Length), 0, E.Id);
  }

  unsigned Count = 0;
  const EFI_ACPI_DESCRIPTION_HEADER* CpuSsdt = FindInstalled("SSDT", "CpuSsdt", &Count);
  if (CpuSsdt == nullptr) return;
  // The run script disassembles the table as the core published it.
  DumpBytes("CpuSsdt", CpuSsdt, CpuSsdt->Length);
  const uint8_t* Region = FindBytes(CpuSsdt, "\x5B\x80PNVS", 6);
  if (Check("CpuSsdt has the PNVS operation region", Region != nullptr)) {
    ++Region;  // to the 0x80 the offsets count from
    // From the 0x80, the name takes bytes 1 to 4, the space byte 5 and the DWord prefix byte 6, so
    // the address is at 7; the Word prefix at 11 puts the length at 12.
    CheckValue("PNVS region address is the PmNvsArea", Read32(Region + 7), uint32_t(uint64_t(Area)));
    CheckValue("PNVS region length", uint16_t(Region[12] | Region[13] << 8), sizeof(PmNvsArea));
  }
  const uint8_t* Package = FindBytes(CpuSsdt, "\x08SSDT\x12", 6);
  if (!Check("CpuSsdt has the SSDT package", Package != nullptr)) return;
  // ApIst, Cpu0Cst and ApCst are loaded by the ASL code at run time from copies
  // in reserved memory when the package has more than one logical processor.
  const char* Ids[] = {"Cpu0Ist", "ApIst", "Cpu0Cst", "ApCst"};
  // Entry 0, Cpu0Ist, is skipped because it is checked in the XSDT instead.
  for (unsigned I = 1; I < 4 && MultiThread; ++I) {
    // Entries start at byte 9 and take 20 bytes: a 10-byte string, then two 5-byte DWords. The
    // address value is thus 11 bytes into its entry and the length 16, which for entry 1 gives
    // offsets 40 and 45.
    uint32_t Address = Read32(Package + 20 + 20 * I);
    uint32_t Length = Read32(Package + 25 + 20 * I);
    auto* Copy = reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(uint64_t(Address));
    // Skips the entry before a zero address is dereferenced below.
    if (!Check("address in the SSDT package", Address != 0, Ids[I])) continue;
    uint32_t Type = ~0u;
    MemoryTypeAt(Address, &Type);
    CheckValue("copy in reserved memory", Type, EfiReservedMemoryType, Ids[I]);
    Check("copy carries its table ID, length and checksum",
          IdIs(Copy, Ids[I]) && Copy->Length == Length && ByteSum(Copy, Length) == 0, Ids[I]);
  }
}

void CheckRatioList(const PmNvsArea* Area) {
  PStateInfoProtocol* Info = nullptr;
  if (!CheckValue("PStateInfoProtocol located", gBS->LocateProtocol(&PSTATE_INFO_PROTOCOL_GUID, nullptr, (void**)&Info),
                  EFI_SUCCESS))
    return;
  CheckValue("GetRatioList with a null address", Info->GetRatioList(nullptr), EFI_INVALID_PARAMETER);
  uint8_t* List = nullptr;
  if (!CheckValue("GetRatioList", Info->GetRatioList(&List), EFI_SUCCESS) || List == nullptr) return;
  Print("harness: ratio list count ");
  PrintDec(List[0]);
  Print(":");
  // List[0] is the count and the ratios follow from index 1. The cap of 16, the size of _PSS,
  // bounds the reads if the count is wrong.
  for (unsigned I = 1; I <= List[0] && I <= 16; ++I) {
    Print(" ");
    PrintDec(List[I]);
  }
  PrintLine("");
  // Without P-states Cpu0Ist is not expected in the XSDT, so there is no _PSS to compare with.
  if ((Area->PmFeatureFlags & PmfPStates) == 0) {
    CheckValue("ratio list empty without P-state control", List[0], 0);
    return;
  }
  unsigned Count = 0;
  const EFI_ACPI_DESCRIPTION_HEADER* Ist = FindInstalled("SSDT", "Cpu0Ist", &Count);
  const uint8_t* Pss = Ist ? FindBytes(Ist, "\x08_PSS\x12", 6) : nullptr;
  if (!Check("Cpu0Ist has a _PSS package", Pss != nullptr)) return;
  CheckValue("ratio list count equals the _PSS entry count", List[0], Pss[8]);
  // A count of 0 must fail here, or the loop would compare nothing and report a match.
  bool Match = List[0] >= 1 && List[0] <= 16;
  for (unsigned I = 1; Match && I <= List[0]; ++I) {
    // Control is the fifth DWord: 3 bytes of package header, four 5-byte constants and one prefix
    // byte put it 24 bytes into the entry. That is offset 33 for the first entry and 66 for the
    // second.
    uint32_t Control = Read32(Pss + 9 + PssEntrySize * (I - 1) + 4 + 5 * 4);
    // The ratio sits in bits 8 to 15 of the control value, so ratio 0x18 must appear as 0x1800.
    Match = Control == uint32_t(List[I]) << 8;
  }
  Check("ratio list equals the _PSS control ratios", Match);
}

void CheckFadt(const PmNvsArea* Area) {
  unsigned Count = 0;
  const EFI_ACPI_DESCRIPTION_HEADER* Fadt = FindInstalled("FACP", nullptr, &Count);
  if (!Check("one FADT in the XSDT", Fadt != nullptr && Count == 1)) return;
  CheckValue("FADT checksum", ByteSum(Fadt, Fadt->Length), 0);
  auto* Bytes = reinterpret_cast<const uint8_t*>(Fadt);
  uint16_t Latency = uint16_t(Bytes[FadtPLvl3Latency] | Bytes[FadtPLvl3Latency + 1] << 8);
  // The latency has a fixed expected value only when C3 is in use; otherwise it is just printed.
  if (Area->PmFeatureFlags & PmfC3)
    CheckValue("FADT C3 latency with C3 in use", Latency, FadtC3LatencyWhenC3);
  else
    Print("harness: FADT C3 latency (C3 not in use) "), PrintDec(Latency), PrintLine("");
}

}  // namespace

// Returns the published area, or null if the image handle does not carry it. Policy and the
// configuration blocks it points to must be valid, as they are read without null checks.
PmNvsArea* CheckCoreTunePublished(EFI_HANDLE Image, const PmPolicyProtocol* Policy) {
  PmNvsArea* Area = nullptr;
  CheckProtocols(Image, &Area);
  CheckNvsArea(Area, Policy);
  // The remaining checks dereference Area. CheckNvsArea has already recorded its absence as a
  // failure.
  if (Area == nullptr) return nullptr;
  CheckSsdts(Area, Policy);
  CheckRatioList(Area);
  CheckFadt(Area);
  return Area;
}
