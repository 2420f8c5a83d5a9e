// Flash access layer: finds the part driver through the probe list, turns erase
// and program into checked operations, and opens the platform's write path
// (protected ranges, BIOS write enable, flash-window MTRR) only around a write.
#include "flashmirror/flashmirror.h"
#include "flashmirror/registers.h"
#include "fwsupport/bits.h"
#include "fwsupport/hardware_access.h"

const FlashPartProbe FlashPartProbeList[] = {SpiProbe, nullptr};

// Null when no probe recognises the part; callers then have nothing to dispatch to.
[[gnu::noinline]] static const FlashPartInterface* ProbedPart(uint64_t Address) {
  for (const FlashPartProbe* Probe = FlashPartProbeList; gFlashMirror.Part == nullptr && *Probe != nullptr; ++Probe)
    if (!(*Probe)(Address, &gFlashMirror.Part)) gFlashMirror.Part = nullptr;
  return gFlashMirror.Part;
}

// Programs are probed with the start of their block inside the BIOS image.
static uint64_t BlockOfImage(uint64_t Address) { return Address - (Address - BiosImageBase) % FlashBlockSize; }

EFI_STATUS FlashErase(uint64_t Address) {
  const FlashPartInterface* Part = ProbedPart(Address);
  if (Part == nullptr) return EFI_NOT_FOUND;
  return Part->EraseBlock(Address);
}

EFI_STATUS FlashProgram(uint64_t Address, const uint8_t* Data, uint32_t Length) {
  const FlashPartInterface* Part = ProbedPart(BlockOfImage(Address));
  if (Part == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS Status = EFI_SUCCESS;
  while (Length != 0) {
    uint32_t Remaining = Length;
    Status = Part->ProgramBytes(Address, Data, &Remaining);
    // A part that makes no progress would keep us here for ever.
    if (Remaining >= Length) break;
    Address += Length - Remaining;
    Data += Length - Remaining;
    Length = Remaining;
  }
  return Status;
}

// A part whose check never reports completion fails the operation instead of
// keeping the boot here.
BOOLEAN FlashEraseChecked(uint64_t Address) {
  BOOLEAN Failed = FALSE;
  FlashErase(Address);
  const FlashPartInterface* Part = ProbedPart(Address);
  if (Part == nullptr) return FALSE;
  uint32_t Polls = 0;
  while (!Part->CheckErased(Address, &Failed, nullptr))
    if (++Polls == FlashCompletionPollLimit) return FALSE;
  return !Failed;
}

BOOLEAN FlashProgramChecked(uint64_t Address, const uint8_t* Data, uint32_t Length) {
  BOOLEAN Failed = FALSE;
  FlashProgram(Address, Data, Length);
  const FlashPartInterface* Part = ProbedPart(BlockOfImage(Address));
  if (Part == nullptr) return FALSE;
  uint32_t Polls = 0;
  while (!Part->CheckProgrammed(Address, Data, Length, &Failed, nullptr))
    if (++Polls == FlashCompletionPollLimit) return FALSE;
  return !Failed;
}

void FlashBlockWriteEnable(uint64_t Address) {
  if (const FlashPartInterface* Part = ProbedPart(Address)) Part->EnableBlockWrite(Address);
}

void FlashBlockWriteDisable(uint64_t Address) {
  if (const FlashPartInterface* Part = ProbedPart(Address)) Part->DisableBlockWrite(Address);
}

static void SetBiosWriteEnable(bool On) {
  uint8_t Control = ReadMmio8(BIOS_CONTROL);
  Control = uint8_t(SetBit(Control, BIOS_CONTROL_WRITE_ENABLE, On));
  WriteMmio8(BIOS_CONTROL, Control);
}

// The flash window's MTRR is retyped with caching off, as MTRR changes require.
static void SetFlashWindowMemoryType(uint64_t Type) {
  uint32_t Count = uint32_t(GetBits(ReadMsr(MSR_IA32_MTRRCAP), MTRRCAP_VARIABLE_COUNT_HIGH, 0));
  for (uint32_t N = 0; N < Count; ++N) {
    uint32_t Index = MSR_IA32_MTRR_PHYSBASE0 + 2 * N;
    uint64_t Base = ReadMsr(Index);
    if (SetBits(Base, MTRR_BASE_MATCH_LOW - 1, 0, 0) != FlashWindowBase) continue;
    DisableCaching();
    WriteMsr(Index, SetBits(Base, MTRR_TYPE_HIGH, 0, Type));
    EnableCaching();
    return;
  }
}

void FlashDeviceWriteEnable() {
  SetBiosWriteEnable(true);
  SetFlashWindowMemoryType(MTRR_TYPE_UNCACHEABLE);
  if (gFlashMirror.Part != nullptr) gFlashMirror.Part->EnableDeviceWrite();
}

void FlashDeviceWriteDisable() {
  SetBiosWriteEnable(false);
  SetFlashWindowMemoryType(MTRR_TYPE_WRITE_PROTECT);
  if (gFlashMirror.Part != nullptr) gFlashMirror.Part->DisableDeviceWrite();
}

static constexpr uint64_t ProtectedRanges[] = {SPI_PROTECTED_RANGE_0, SPI_PROTECTED_RANGE_1, SPI_PROTECTED_RANGE_3,
                                               SPI_PROTECTED_RANGE_4};

static void SetRangeWriteProtect(bool On) {
  for (uint64_t Range : ProtectedRanges) {
    uint32_t Value = ReadMmio32(Range);
    WriteMmio32(Range, uint32_t(SetBit(Value, SPI_PROTECTED_RANGE_WRITE_PROTECT, On)));
  }
}

void OpenProtectedRanges() { SetRangeWriteProtect(false); }
void CloseProtectedRanges() { SetRangeWriteProtect(true); }

// Opens the write path outermost first and closes it in reverse.
void OpenWriteWindow(uint64_t Address) {
  OpenProtectedRanges();
  FlashDeviceWriteEnable();
  FlashBlockWriteEnable(Address);
}

void CloseWriteWindow(uint64_t Address) {
  FlashBlockWriteDisable(Address);
  FlashDeviceWriteDisable();
  CloseProtectedRanges();
}

BOOLEAN GuardedEraseBlock(uint64_t Address) {
  OpenWriteWindow(Address);
  BOOLEAN Ok = FlashEraseChecked(Address);
  CloseWriteWindow(Address);
  return Ok;
}

BOOLEAN GuardedProgramBlock(uint64_t Address, const uint8_t* Data, uint32_t Length) {
  OpenWriteWindow(Address);
  BOOLEAN Ok = FlashProgramChecked(Address, Data, Length);
  CloseWriteWindow(Address);
  return Ok;
}
