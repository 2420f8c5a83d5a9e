// The processor SSDTs: read from their firmware-volume file, _PSS rewritten
// with the P-state table, addresses patched into CpuSsdt, installed (or kept in
// reserved memory for the ASL code to load), and the FADT's C3 latency.
#include "coretune/acpi_tables.h"
#include "interfaces/coretune/processor_ssdt_file.h"
#include "interfaces/framework/firmware_volume.h"

#include "coretune/coretune.h"
#include "coretune/registers.h"
#include "fwsupport/bits.h"
#include "fwsupport/hardware_access.h"
#include "fwsupport/services.h"
#include "fwsupport/support.h"

namespace {

// Processor SSDTs are taken from one firmware-volume file, adapted to this boot and handed to the
// ACPI table protocol; the FADT is handled separately by PatchFadt. LoadAcpiTables drives the SSDT
// path: it finds the volume, reads each raw section into a slot of gCoreTune, checks the set
// against the feature flags, then patches, installs and releases table by table. The slots share
// one state: the pointer says who must free a buffer, while address and length outlive it for the
// package in CpuSsdt. Therefore tables must reach their final address before PatchCpuSsdt runs,
// and CpuSsdt is installed only after that.
constexpr uint64_t FourGiB = 0x100000000ull;
constexpr uint64_t PageSize = 4096;

// Tables the ASL code loads at run time when the package has several logical processors.
constexpr SsdtId ReservedCopies[] = {SsdtApIst, SsdtCpu0Cst, SsdtApCst};
// Order matters: PatchFadt keeps the match of the last mask that finds one, so a 3.0 table wins
// over a 2.0 one, and that over 1.0b.
constexpr uint32_t FadtSearchMasks[] = {AcpiVersion10b, AcpiVersion20, AcpiVersion30};

// Reads little-endian byte by byte, since AML and table fields need not be aligned: bytes 24 01 00
// 00 give 0x124.
uint32_t Get32(const uint8_t* P) {
  return static_cast<uint32_t>(P[0]) | static_cast<uint32_t>(P[1]) << 8 | static_cast<uint32_t>(P[2]) << 16 |
         static_cast<uint32_t>(P[3]) << 24;
}

void Put32(uint8_t* P, uint32_t Value) {
  for (unsigned I = 0; I < 4; ++I) P[I] = static_cast<uint8_t>(Value >> (8 * I));
}

void Put16(uint8_t* P, uint16_t Value) {
  P[0] = static_cast<uint8_t>(Value);
  P[1] = static_cast<uint8_t>(Value >> 8);
}

uint32_t TableLength(const uint8_t* Table) { return Get32(Table + offsetof(AcpiTableHeader, Length)); }

void SetTableLength(uint8_t* Table, uint32_t Length) { Put32(Table + offsetof(AcpiTableHeader, Length), Length); }

// Name bytes at Table[Position] (the caller has checked that they lie inside the table).
bool NameAt(const uint8_t* Table, uint32_t Position, const char (&Name)[5]) {
  return CompareBytes(Table + Position, Name, 4) == 0;
}

// Compares by subtraction so that a large Size cannot wrap the sum. With Position 10, Size 4 and
// End 12, only 2 bytes remain and the answer is false; Size 2 would just fit.
bool Fits(uint32_t Position, uint32_t Size, uint32_t End) { return Position <= End && Size <= End - Position; }

// Without an NVS area no feature counts as enabled, so every test on the flags takes its "off"
// branch.
uint32_t Features() {
  PmNvsArea* Nvs = NvsArea();
  return Nvs != nullptr ? Nvs->PmFeatureFlags : 0;
}

// Matches the 8-byte OEM table ID from the header. When *Known is false the returned SsdtCount is
// no slot and must not index the gCoreTune arrays.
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

// Makes the slot the owner of Table and records where it lies. It neither frees a previous table
// nor touches SsdtCopyPages, so callers release the slot first and set the page count themselves.
void Hold(SsdtId Id, uint8_t* Table) {
  gCoreTune.Ssdt[Id] = Table;
  gCoreTune.SsdtAddress[Id] = reinterpret_cast<uintptr_t>(Table);
  gCoreTune.SsdtLength[Id] = TableLength(Table);
}

// Releases a buffer read from the volume. Its address and Length stay recorded
// for the "SSDT" package; a released table is never followed again.
void Release(SsdtId Id) {
  uint8_t* Table = gCoreTune.Ssdt[Id];
  if (Table == nullptr) return;
  gCoreTune.SsdtLength[Id] = TableLength(Table);
  // The page count tells how the buffer was obtained: nonzero means AllocatePages, zero means
  // pool, and each must go back through its matching service.
  if (gCoreTune.SsdtCopyPages[Id] != 0) {
    BootServices()->FreePages(reinterpret_cast<uintptr_t>(Table), gCoreTune.SsdtCopyPages[Id]);
    gCoreTune.SsdtCopyPages[Id] = 0;
  } else {
    BootServices()->FreePool(Table);
  }
  gCoreTune.Ssdt[Id] = nullptr;
}

// An error stops the step: nothing read so far is installed and nothing is kept.
EFI_STATUS Abandon(EFI_STATUS Status) {
  for (unsigned I = 0; I < SsdtCount; ++I) Release(static_cast<SsdtId>(I));
  return Status;
}

// The protocol makes its own copy of the table, which is why LoadAcpiTables can release the buffer
// straight after this call. The key is dropped, so these tables are not uninstalled later.
EFI_STATUS Install(SsdtId Id) {
  uint8_t* Table = gCoreTune.Ssdt[Id];
  if (Table == nullptr) return EFI_NOT_FOUND;
  EFI_ACPI_TABLE_PROTOCOL* Acpi = gCoreTune.AcpiTable;
  if (Acpi == nullptr) return EFI_UNSUPPORTED;
  UINTN Key = 0;
  return Acpi->InstallAcpiTable(Acpi, Table, TableLength(Table), &Key);
}

// Moves a table from its read buffer into reserved memory, which the operating system leaves
// alone, so the ASL code can still load it after boot. The slot then owns the copy, and
// LoadAcpiTables does not release it on success.
EFI_STATUS KeepReservedCopy(SsdtId Id) {
  uint8_t* Table = gCoreTune.Ssdt[Id];
  if (Table == nullptr) return EFI_NOT_FOUND;
  uint32_t Length = TableLength(Table);
  void* Buffer = nullptr;
  uint32_t Pages = 0;
  if (EFI_ERROR(AllocateBelow4GiB(EfiReservedMemoryType, Length, &Buffer, &Pages))) return EFI_OUT_OF_RESOURCES;
  auto* Copy = static_cast<uint8_t*>(Buffer);
  CopyBytes(Copy, Table, Length);
  // Release must come before the page count is set: it picks FreePages or FreePool by that count,
  // and the old buffer came from the volume's pool allocation. Hold then replaces the recorded
  // address with that of the copy.
  Release(Id);
  gCoreTune.SsdtCopyPages[Id] = Pages;
  Hold(Id, Copy);
  // This copy does not pass through InstallAcpiTable, so its checksum is made valid here, after
  // the last change to its bytes.
  SetTableChecksum(Copy, Length, AcpiChecksumOffset);
  return EFI_SUCCESS;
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
    // A null Buffer asks only for size and type, so the probe allocates nothing. The first volume
    // that holds the file ends the search.
    if (Fv->ReadFile(Fv, &ProcessorSsdtFileGuid, nullptr, &Size, &Type, &Attributes, &Authentication) ==
        EFI_SUCCESS)
      Found = Fv;
  }
  BootServices()->FreePool(Handles);
  if (Found == nullptr) return EFI_NOT_FOUND;
  *Volume = Found;
  return EFI_SUCCESS;
}

// One raw section. Sections too short for a table header, or whose Length
// lies outside them, stop the step; tables of unknown ID are dropped.
EFI_STATUS TakeSection(uint8_t* Buffer, UINTN Size) {
  // The Length field occupies bytes 4 to 7, so a shorter section cannot even be asked for its
  // length.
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
  // If two sections carry the same ID the later one replaces the earlier, whose buffer is freed
  // here.
  Release(Id);
  Hold(Id, Buffer);
  if (Id == SsdtCpu0Ist && (Features() & PmfPStates) != 0) {
    // From Hold onwards the slot owns Buffer, so an error returns without freeing it; Abandon
    // releases it through the slot.
    EFI_STATUS Status = PatchPss(Buffer);
    if (EFI_ERROR(Status)) return Status;
    // PatchPss may have shortened the table, so the length recorded by Hold is refreshed.
    gCoreTune.SsdtLength[Id] = TableLength(Buffer);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReadSsdtFile(EFI_FIRMWARE_VOLUME_PROTOCOL* Fv) {
  for (UINTN Instance = 0;; ++Instance) {
    void* Buffer = nullptr;
    UINTN Size = 0;
    uint32_t Authentication = 0;
    // Buffer starts out null in each round so that the volume allocates it. Any read error counts
    // as the end of the file; whether enough tables arrived is decided afterwards by
    // HasRequiredTables.
    if (EFI_ERROR(Fv->ReadSection(Fv, &ProcessorSsdtFileGuid, EFI_SECTION_RAW, Instance, &Buffer, &Size,
                                  &Authentication)))
      return EFI_SUCCESS;
    if (Buffer == nullptr) return EFI_BUFFER_TOO_SMALL;
    EFI_STATUS Status = TakeSection(static_cast<uint8_t*>(Buffer), Size);
    if (EFI_ERROR(Status)) return Status;
  }
}

// The tables this boot's features always use; a file without one of them does
// not belong to this driver, and nothing of it is installed.
bool HasRequiredTables(uint32_t Flags) {
  const uint8_t* const* T = gCoreTune.Ssdt;
  if (T[SsdtCpuSsdt] == nullptr) return false;
  if ((Flags & PmfPStates) != 0 && T[SsdtCpu0Ist] == nullptr) return false;
  // All three are needed here whatever the P-state and C-state flags say, because LoadAcpiTables
  // makes a reserved copy of each one and fails on an empty slot.
  if ((Flags & PmfMultiThread) != 0) {
    if (T[SsdtApIst] == nullptr || T[SsdtCpu0Cst] == nullptr || T[SsdtApCst] == nullptr) return false;
  } else if ((Flags & PmfCStateMask) != 0 && T[SsdtCpu0Cst] == nullptr) {
    return false;
  }
  if ((Flags & PmfTStates) != 0 && T[SsdtCpu0Tst] == nullptr) return false;
  return true;
}

// Frequency of one _PSS entry in MHz. Below the lowest frequency mode the
// entry reads as a multiple of the maximum non-turbo ratio; register contents
// that would divide by zero or wrap fall back to the plain ratio.
uint32_t PssFrequency(unsigned Entry, uint16_t Ratio, uint32_t Lfm, uint32_t Mnt, bool Turbo) {
  // Entry counts from 1 but Entries from 0, so the turbo entry reports the second state's
  // frequency plus 1 MHz. With ratios 39 and 35 the first entry reads 3501 and the second 3500.
  if (Turbo && Entry == 1) return gCoreTune.PStates.Entries[1].Ratio * 100u + 1;
  if (Ratio < Lfm && Mnt != 0) {
    // The division truncates: Lfm 8 and Mnt 35 give 800 / 35 = 22 steps, and the entry reads 21 *
    // 35 = 735.
    uint16_t Steps = static_cast<uint16_t>(Lfm * 100 / Mnt);
    if (Steps != 0) return (Steps - 1u) * Mnt;
  }
  return Ratio * 100u;
}

// Checks that a Name(_PSS, ...) at Position is the package the file carries.
bool IsFilePss(const uint8_t* Table, uint32_t Position, uint32_t End) {
  uint32_t Package = Position + PssFirstEntryOffset;
  // Covers the whole package before any of its bytes are read; the checks below rely on it.
  if (!Fits(Position, PssFirstEntryOffset + PssFileEntries * PssEntrySize, End)) return false;
  // 0x12 is the AML package opcode, right after the name opcode and the four name bytes. Length
  // and count must match exactly, because PatchPss finds the end of the package from the file's
  // fixed layout.
  if (Table[Position + 5] != 0x12 || Table[Position + PssPkgLengthOffset] != PkgLengthByte0(PssFilePkgLength) ||
      Table[Position + PssPkgLengthOffset + 1] != PkgLengthByte1(PssFilePkgLength) ||
      Table[Position + PssCountOffset] != PssFileEntries)
    return false;
  for (uint32_t I = 0; I < PssFileEntries; ++I) {
    const uint8_t* E = Table + Package + I * PssEntrySize;
    // Each entry is a package of six elements whose length byte 0x20 counts itself, the element
    // count and six 5-byte integers: 1 + 1 + 30 = 32. With the opcode that makes 33 bytes.
    if (E[0] != 0x12 || E[1] != 0x20 || E[2] != 0x06) return false;
    for (unsigned V = 0; V < 6; ++V)
      if (E[3 + 5 * V] != 0x0C) return false;
  }
  return true;
}

// Overwrites only the values and leaves the AML framing as IsFilePss verified it. Count must not
// exceed the entries left in the package; PatchPss caps it.
void WritePssEntries(uint8_t* Entries, uint32_t Count) {
  uint64_t PlatformInfo = ReadMsr(MSR_PLATFORM_INFO);
  uint32_t Lfm = static_cast<uint32_t>(GetBits(PlatformInfo, PLATFORM_INFO_MIN_RATIO_HIGH, PLATFORM_INFO_MIN_RATIO_LOW));
  uint32_t Mnt = static_cast<uint32_t>(
      GetBits(PlatformInfo, PLATFORM_INFO_MAX_NON_TURBO_HIGH, PLATFORM_INFO_MAX_NON_TURBO_LOW));
  bool Turbo = (Features() & PmfTurbo) != 0;
  // Slot 0 of the list holds the number of ratios, which follow from slot 1 on.
  gCoreTune.PStateRatioList[0] = static_cast<uint8_t>(Count);
  for (uint32_t I = 1; I <= Count; ++I) {
    const PStateEntry& State = gCoreTune.PStates.Entries[I - 1];
    uint16_t Ratio = State.Ratio;
    // In _PSS order: frequency, power, two latencies, control, status. The ratio sits in bits 8
    // and up, so 35 becomes 0x2300; the status value never goes below the Lfm ratio, even where
    // the control value does.
    uint32_t Values[6] = {
        PssFrequency(I, Ratio, Lfm, Mnt, Turbo),
        State.Power,
        PssTransitionLatency,
        PssBusMasterLatency,
        static_cast<uint32_t>(Ratio) << 8,
        (Ratio > Lfm ? static_cast<uint32_t>(Ratio) : Lfm) << 8,
    };
    uint8_t* Entry = Entries + (I - 1) * PssEntrySize;
    // Skips the 3-byte package header and each 0x0C prefix, so the values land at offsets 4, 9,
    // 14, 19, 24 and 29.
    for (unsigned V = 0; V < 6; ++V) Put32(Entry + 4 + 5 * V, Values[V]);
    gCoreTune.PStateRatioList[I] = static_cast<uint8_t>(Ratio);
  }
}

}  // namespace

// The ASL code reaches the NVS area and the table copies through 32-bit
// addresses: a pool buffer that lands above 4 GiB is replaced by pages below it.
EFI_STATUS AllocateBelow4GiB(EFI_MEMORY_TYPE Type, uint32_t Size, void** Buffer, uint32_t* Pages) {
  void* Pool = nullptr;
  EFI_STATUS Status = BootServices()->AllocatePool(Type, Size, &Pool);
  if (EFI_ERROR(Status)) return Status;
  // The sum is the first address past the buffer, so ending exactly at 4 GiB is still acceptable.
  if (reinterpret_cast<uintptr_t>(Pool) + Size <= FourGiB) {
    *Buffer = Pool;
    *Pages = 0;
    return EFI_SUCCESS;
  }
  BootServices()->FreePool(Pool);
  // AllocateMaxAddress takes the highest address the pages may use, hence the minus one; on return
  // Below holds the address chosen.
  EFI_PHYSICAL_ADDRESS Below = FourGiB - 1;
  // Rounds up to whole pages: 4097 bytes take 2. The count returned through *Pages is what Release
  // later needs to free them.
  uint32_t Count = static_cast<uint32_t>((Size + PageSize - 1) / PageSize);
  Status = BootServices()->AllocatePages(AllocateMaxAddress, Type, Count, &Below);
  if (EFI_ERROR(Status)) return Status;
  *Buffer = reinterpret_cast<void*>(static_cast<uintptr_t>(Below));
  *Pages = Count;
  return EFI_SUCCESS;
}

void SetTableChecksum(uint8_t* Table, uint32_t Length, uint32_t Offset) {
  if (Offset >= Length) return;
  // The old checksum must not enter the sum. The byte then becomes the negated total, so the table
  // adds up to 0 modulo 256: a sum of 0xF0 stores 0x10.
  Table[Offset] = 0;
  uint8_t Sum = 0;
  for (uint32_t I = 0; I < Length; ++I) Sum = static_cast<uint8_t>(Sum + Table[I]);
  Table[Offset] = static_cast<uint8_t>(0 - Sum);
}

// Table's Length must lie within its buffer (LoadAcpiTables checks it against
// the section). Every access below stays inside Length.
EFI_STATUS PatchPss(uint8_t* Table) {
  uint32_t Count = gCoreTune.PStateCount < PssFileEntries ? gCoreTune.PStateCount : PssFileEntries;
  // The package length counts its own two bytes and the element count, hence the 3: ten entries of
  // 33 bytes give 333.
  uint32_t PackageLength = PssEntrySize * Count + 3;
  uint32_t Shrink = PssEntrySize * (PssFileEntries - Count);
  uint32_t End = TableLength(Table);
  bool ScopeFound = false;
  uint32_t ScopeLengthField = 0;

  for (uint32_t P = 0; P < End; ++P) {
    // Scope opcode, two length bytes, two name-prefix bytes and two 4-byte names make the 13 bytes
    // checked. The scan goes on inside the scope, where _PSS is found.
    if (Table[P] == 0x10 && Fits(P, 13, End) && NameAt(Table, P + 5, "_PR_") && NameAt(Table, P + 9, "CPU0")) {
      ScopeFound = true;
      ScopeLengthField = P + ScopePkgLengthOffset;
      continue;
    }
    if (Table[P] != 0x08 || !Fits(P, 5, End) || !NameAt(Table, P + 1, "_PSS")) continue;
    if (!IsFilePss(Table, P, End)) return EFI_INVALID_PARAMETER;
    uint32_t Tail = P + PssFirstEntryOffset + PssFileEntries * PssEntrySize;
    // Closes the gap by moving everything behind the full-size package down by Shrink bytes.
    // Source and destination overlap when that tail is longer than Shrink. End must drop with it,
    // as the loop and the later lengths use the new end.
    CopyBytes(Table + Tail - Shrink, Table + Tail, End - Tail);
    End -= Shrink;
    Table[P + PssCountOffset] = static_cast<uint8_t>(Count);
    Table[P + PssPkgLengthOffset] = PkgLengthByte0(PackageLength);
    Table[P + PssPkgLengthOffset + 1] = PkgLengthByte1(PackageLength);
    WritePssEntries(Table + P + PssFirstEntryOffset, Count);
    // Stops on the last byte of the final entry, so the loop's increment resumes right behind the
    // package and patched values are not mistaken for opcodes.
    P = P + PssFirstEntryOffset + Count * PssEntrySize - 1;
  }

  if (!ScopeFound) return EFI_NOT_FOUND;
  // The enclosing scope is taken to run to the end of the table, so its length follows from the
  // new End. A two-byte AML length holds 12 bits, at most 4095.
  uint32_t ScopeLength = End - ScopeLengthField;
  if (!Fits(ScopeLengthField, 2, End) || ScopeLength >= 4096) return EFI_INVALID_PARAMETER;
  Table[ScopeLengthField] = PkgLengthByte0(ScopeLength);
  Table[ScopeLengthField + 1] = PkgLengthByte1(ScopeLength);
  SetTableLength(Table, End);
  return EFI_SUCCESS;
}

// Fills the "SSDT" package with address and length pairs, then points the PNVS region at the NVS
// area. The scan stops at PNVS, so the package has to come before it in the table.
void PatchCpuSsdt(uint8_t* Table) {
  uint32_t End = TableLength(Table);
  for (uint32_t P = 0; P < End; ++P) {
    if (Table[P] == 0x08 && Fits(P, 5, End) && NameAt(Table, P + 1, "SSDT")) {
      // Offset of the fourth entry's length value; with its 4 bytes it must lie inside the table
      // before any entry is written.
      uint32_t Last = SsdtPackageFirstValue + 3 * SsdtPackageEntryStride + 5;
      if (!Fits(P, Last + 4, End)) continue;
      for (unsigned E = 0; E < 4; ++E) {
        SsdtId Id = SsdtPackageTables[E];
        uint8_t* Entry = Table + P + SsdtPackageFirstValue + E * SsdtPackageEntryStride;
        Put32(Entry, static_cast<uint32_t>(gCoreTune.SsdtAddress[Id]));
        Put32(Entry + 5, gCoreTune.SsdtLength[Id]);
      }
      continue;
    }
    // 0x80 is the second byte of the AML operation-region opcode, followed directly by the region
    // name.
    if (Table[P] == 0x80 && Fits(P, 5, End) && NameAt(Table, P + 1, "PNVS")) {
      if (Fits(P, PnvsLengthField + 2, End)) {
        Put32(Table + P + PnvsOffsetField, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(NvsArea())));
        Put16(Table + P + PnvsLengthField, sizeof(PmNvsArea));
      }
      return;
    }
  }
}

EFI_STATUS LoadAcpiTables() {
  EFI_FIRMWARE_VOLUME_PROTOCOL* Fv = nullptr;
  if (EFI_ERROR(LocateSsdtVolume(&Fv))) return EFI_NOT_FOUND;

  for (unsigned I = 0; I < SsdtCount; ++I) {
    gCoreTune.Ssdt[I] = nullptr;
    gCoreTune.SsdtAddress[I] = 0;
    gCoreTune.SsdtLength[I] = 0;
    gCoreTune.SsdtCopyPages[I] = 0;
  }
  EFI_STATUS Status = ReadSsdtFile(Fv);
  if (EFI_ERROR(Status)) return Abandon(Status);

  uint32_t Flags = Features();
  if (!HasRequiredTables(Flags)) return Abandon(EFI_NOT_FOUND);

  // Installed only now, after the whole file has been read and checked. Releasing it keeps the
  // address and length for the package.
  if ((Flags & PmfPStates) != 0) {
    Install(SsdtCpu0Ist);
    Release(SsdtCpu0Ist);
  }

  if ((Flags & PmfMultiThread) != 0) {
    for (SsdtId Id : ReservedCopies) {
      if (EFI_ERROR(KeepReservedCopy(Id))) return Abandon(EFI_OUT_OF_RESOURCES);
    }
  } else {
    // With a single logical processor the C-state table is installed directly instead of being
    // loaded by the ASL code, and the tables for the other processors are dropped.
    if ((Flags & PmfCStateMask) != 0) Install(SsdtCpu0Cst);
    Release(SsdtCpu0Cst);
    Release(SsdtApIst);
    Release(SsdtApCst);
  }

  // Must follow the reserved copies, whose addresses differ from those of the read buffers, and
  // precede the installation of CpuSsdt, which copies the patched bytes.
  PatchCpuSsdt(gCoreTune.Ssdt[SsdtCpuSsdt]);
  // Without P-states Cpu0Ist is not installed, but its address still goes into the package.
  Release(SsdtCpu0Ist);

  EFI_STATUS Result = Install(SsdtCpuSsdt);
  Release(SsdtCpuSsdt);

  if ((Flags & PmfTStates) != 0) {
    Result = Install(SsdtCpu0Tst);
    if ((Flags & PmfMultiThread) != 0 && gCoreTune.Ssdt[SsdtApTst] != nullptr) Result = Install(SsdtApTst);
  }
  Release(SsdtCpu0Tst);
  Release(SsdtApTst);

  if ((gCoreTune.Config->FunctionEnables->Flags & EnableZentrill) != 0 && gCoreTune.Ssdt[SsdtZentrill] != nullptr)
    Result = Install(SsdtZentrill);
  Release(SsdtZentrill);

  if (gCoreTune.Config->PowerLimits->CtdpAcpiTable == 1 && gCoreTune.Ssdt[SsdtCtdpB] != nullptr)
    Result = Install(SsdtCtdpB);
  Release(SsdtCtdpB);

  return Result;
}

// Walks the installed tables by index until GetAcpiTable reports an error, which is returned with
// the outputs untouched. On success the caller owns *Table and must free it from pool; copies that
// do not match are freed here.
EFI_STATUS FindAcpiTable(uint32_t Signature, uint32_t VersionMask, void** Table, UINTN* Handle) {
  EFI_ACPI_SUPPORT_PROTOCOL* Support = gCoreTune.AcpiSupport;
  if (Support == nullptr) return EFI_UNSUPPORTED;
  for (int64_t Index = 0;; ++Index) {
    void* Copy = nullptr;
    uint32_t Version = 0;
    UINTN CopyHandle = 0;
    EFI_STATUS Status = Support->GetAcpiTable(Support, Index, &Copy, &Version, &CopyHandle);
    if (EFI_ERROR(Status)) return Status;
    if (Copy == nullptr) continue;
    if (Get32(static_cast<const uint8_t*>(Copy)) == Signature && (Version & VersionMask) != 0) {
      *Table = Copy;
      *Handle = CopyHandle;
      return Status;
    }
    BootServices()->FreePool(Copy);
  }
}

void PatchFadt() {
  void* Interface = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&EFI_ACPI_SUPPORT_PROTOCOL_GUID, nullptr, &Interface)))
    Interface = nullptr;
  // FindAcpiTable reads this pointer, so it is set before the search; when null, each search
  // returns EFI_UNSUPPORTED and the function ends without a change.
  gCoreTune.AcpiSupport = static_cast<EFI_ACPI_SUPPORT_PROTOCOL*>(Interface);

  uint8_t* Fadt = nullptr;
  UINTN Handle = 0;
  for (uint32_t Mask : FadtSearchMasks) {
    void* Found = nullptr;
    UINTN FoundHandle = 0;
    if (EFI_ERROR(FindAcpiTable(FadtSignature, Mask, &Found, &FoundHandle))) continue;
    // A match for a later mask replaces the earlier one, whose copy is freed so that a single
    // buffer remains for the end of the function.
    if (Fadt != nullptr) BootServices()->FreePool(Fadt);
    Fadt = static_cast<uint8_t*>(Found);
    Handle = FoundHandle;
  }
  if (Fadt == nullptr) return;

  uint32_t Length = TableLength(Fadt);
  if (Handle != 0 && Length != 0) {
    // The latency is written only if C3 is enabled and the 2-byte field lies within this table's
    // length.
    if ((Features() & PmfC3) != 0 && Fits(FadtPLvl3LatOffset, 2, Length))
      Put16(Fadt + FadtPLvl3LatOffset, FadtC3Latency);
    if (EFI_ACPI_TABLE_PROTOCOL* Acpi = gCoreTune.AcpiTable) {
      UINTN Key = 0;
      Acpi->InstallAcpiTable(Acpi, Fadt, Length, &Key);
    }
  }
  BootServices()->FreePool(Fadt);
}
