// _PSS of Cpu0Ist rewritten with the P-state table: the 16-entry package the
// file carries shrinks to the table's states, the bytes after it move down,
// and the enclosing Scope(\_PR.CPU0) and the table take their new lengths.
// The ratio list that GetRatioList hands out is filled on the way.
#include "coretune/acpi_tables.h"
#include "coretune/aml.h"
#include "coretune/coretune.h"
#include "coretune/registers.h"
#include "fwsupport/bits.h"
#include "fwsupport/hardware_access.h"
#include "fwsupport/services.h"
#include "fwsupport/support.h"

namespace {

bool IsCpu0Scope(const uint8_t* Table, uint32_t Position, uint32_t End) {
  return Table[Position] == AML_SCOPE_OP && FitsInTable(Position, ScopeSize, End) &&
         AmlNameAt(Table, Position + ScopeFirstNameOffset, "_PR_") &&
         AmlNameAt(Table, Position + ScopeSecondNameOffset, "CPU0");
}

// Frequency of one _PSS entry in MHz. Below the lowest frequency mode the
// entry reads as a multiple of the maximum non-turbo ratio; register contents
// that would divide by zero or wrap fall back to the plain ratio.
uint32_t PssFrequency(unsigned Entry, uint16_t Ratio, uint32_t Lfm, uint32_t Mnt, bool Turbo) {
  if (Turbo && Entry == 1) return CoreTune().PStates.Entries[1].Ratio * 100u + 1;
  if (Ratio < Lfm && Mnt != 0) {
    uint16_t Steps = static_cast<uint16_t>(Lfm * 100 / Mnt);
    if (Steps != 0) return (Steps - 1u) * Mnt;
  }
  return Ratio * 100u;
}

// Checks that a Name(_PSS, ...) at Position is the package the file carries.
bool IsFilePss(const uint8_t* Table, uint32_t Position, uint32_t End) {
  uint32_t Package = Position + PssFirstEntryOffset;
  if (!FitsInTable(Position, PssFirstEntryOffset + PssFileEntries * PssEntrySize, End)) return false;
  if (Table[Position + PssPackageOpOffset] != AML_PACKAGE_OP ||
      Table[Position + PssPkgLengthOffset] != PkgLengthByte0(PssFilePkgLength) ||
      Table[Position + PssPkgLengthOffset + 1] != PkgLengthByte1(PssFilePkgLength) ||
      Table[Position + PssCountOffset] != PssFileEntries)
    return false;
  for (uint32_t I = 0; I < PssFileEntries; ++I) {
    const uint8_t* E = Table + Package + I * PssEntrySize;
    if (E[0] != AML_PACKAGE_OP || E[1] != PssEntryPkgLength || E[2] != PssEntryValues) return false;
    for (unsigned V = 0; V < PssEntryValues; ++V)
      if (E[PssEntryFirstValue + AmlDWordConstSize * V] != AML_DWORD_PREFIX) return false;
  }
  return true;
}

void WritePssEntries(uint8_t* Entries, uint32_t Count) {
  uint64_t PlatformInfo = ReadMsr(MSR_PLATFORM_INFO);
  uint32_t Lfm = static_cast<uint32_t>(GetField(PlatformInfo, PLATFORM_INFO_MIN_RATIO));
  uint32_t Mnt = static_cast<uint32_t>(GetField(PlatformInfo, PLATFORM_INFO_MAX_NON_TURBO));
  bool Turbo = (FeatureFlags() & PmfTurbo) != 0;
  CoreTune().PStateRatioList[0] = static_cast<uint8_t>(Count);
  for (uint32_t I = 1; I <= Count; ++I) {
    const PStateEntry& State = CoreTune().PStates.Entries[I - 1];
    uint16_t Ratio = State.Ratio;
    uint32_t Values[PssEntryValues] = {
        PssFrequency(I, Ratio, Lfm, Mnt, Turbo),
        State.Power,
        PssTransitionLatency,
        PssBusMasterLatency,
        static_cast<uint32_t>(Ratio) << 8,
        (Ratio > Lfm ? static_cast<uint32_t>(Ratio) : Lfm) << 8,
    };
    uint8_t* Entry = Entries + (I - 1) * PssEntrySize;
    for (unsigned V = 0; V < PssEntryValues; ++V)
      WriteLe32(Entry + PssEntryFirstValue + AmlDWordConstSize * V + 1, Values[V]);
    CoreTune().PStateRatioList[I] = static_cast<uint8_t>(Ratio);
  }
}

}  // namespace

// Table's Length must lie within its buffer (the file reader checks it against
// the section). Every access below stays inside Length.
EFI_STATUS PatchPss(uint8_t* Table) {
  uint32_t Count = CoreTune().PStateCount < PssFileEntries ? CoreTune().PStateCount : PssFileEntries;
  uint32_t PackageLength = PssPkgLength(Count);
  uint32_t Shrink = PssEntrySize * (PssFileEntries - Count);
  uint32_t End = TableLength(Table);
  bool ScopeFound = false;
  uint32_t ScopeLengthField = 0;

  for (uint32_t P = 0; P < End; ++P) {
    if (IsCpu0Scope(Table, P, End)) {
      ScopeFound = true;
      ScopeLengthField = P + ScopePkgLengthOffset;
      continue;
    }
    if (!IsNamedObject(Table, P, End, AML_NAME_OP, "_PSS")) continue;
    if (!IsFilePss(Table, P, End)) return EFI_INVALID_PARAMETER;
    uint32_t Tail = P + PssFirstEntryOffset + PssFileEntries * PssEntrySize;
    BootServices()->CopyMem(Table + Tail - Shrink, Table + Tail, End - Tail);  // overlapping: moves down
    End -= Shrink;
    Table[P + PssCountOffset] = static_cast<uint8_t>(Count);
    Table[P + PssPkgLengthOffset] = PkgLengthByte0(PackageLength);
    Table[P + PssPkgLengthOffset + 1] = PkgLengthByte1(PackageLength);
    WritePssEntries(Table + P + PssFirstEntryOffset, Count);
    P = P + PssFirstEntryOffset + Count * PssEntrySize - 1;
  }

  if (!ScopeFound) return EFI_NOT_FOUND;
  uint32_t ScopeLength = End - ScopeLengthField;
  if (!FitsInTable(ScopeLengthField, 2, End) || ScopeLength >= PkgLength2Limit) return EFI_INVALID_PARAMETER;
  Table[ScopeLengthField] = PkgLengthByte0(ScopeLength);
  Table[ScopeLengthField + 1] = PkgLengthByte1(ScopeLength);
  SetTableLength(Table, End);
  return EFI_SUCCESS;
}
