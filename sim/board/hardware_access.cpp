// HardwareAccess for the host build: every access goes to the simulated board
// of the current boot, on the logical processor that is running the code.
#include "fwsupport/hardware_access.h"
#include "sim/board/board.h"

// Routes the firmware's hardware primitives to the simulated board, which models the effect or
// records a fault. The board is looked up afresh on every call, so no state is kept here and an
// active board must exist before any of these functions runs. Access widths are passed on in
// bytes, and the result is narrowed to the caller's type.
static sim::Board& B() { return *sim::ActiveBoard(); }

uint16_t ReadPort16(uint16_t Port) { return uint16_t(B().ReadPort(Port, 2)); }
uint32_t ReadPort32(uint16_t Port) { return B().ReadPort(Port, 4); }
void WritePort8(uint16_t Port, uint8_t Value) { B().WritePort(Port, 1, Value); }
void WritePort32(uint16_t Port, uint32_t Value) { B().WritePort(Port, 4, Value); }

uint64_t ReadMsr(uint32_t Index) { return B().ReadMsr(Index); }
void WriteMsr(uint32_t Index, uint64_t Value) { B().WriteMsr(Index, Value); }

static void Store(const sim::CpuidValue& V, uint32_t* Eax, uint32_t* Ebx, uint32_t* Ecx, uint32_t* Edx) {
  if (Eax) *Eax = V.Eax;
  if (Ebx) *Ebx = V.Ebx;
  if (Ecx) *Ecx = V.Ecx;
  if (Edx) *Edx = V.Edx;
}

void ReadCpuid(uint32_t Leaf, uint32_t* Eax, uint32_t* Ebx, uint32_t* Ecx, uint32_t* Edx) {
  // The -1 stands for no subleaf, which keeps this call distinct from an explicit subleaf 0.
  Store(B().Cpuid(Leaf, -1), Eax, Ebx, Ecx, Edx);
}

void ReadCpuidSubleaf(uint32_t Leaf, uint32_t Subleaf, uint32_t* Eax, uint32_t* Ebx, uint32_t* Ecx, uint32_t* Edx) {
  Store(B().Cpuid(Leaf, Subleaf), Eax, Ebx, Ecx, Edx);
}

constexpr uint64_t CR0_CD_NW = 0x60000000;

void DisableCaching() {
  // Flushes are only counted: one on each side of the CR0 change here, one after it in
  // EnableCaching. The CR0 bits matter beyond this file, since a variable MTRR write faults while
  // CD is clear.
  ++B().CacheFlushes;
  B().Cr0 |= CR0_CD_NW;
  ++B().CacheFlushes;
}

void EnableCaching() {
  B().Cr0 &= ~CR0_CD_NW;
  ++B().CacheFlushes;
}

bool SaveAndMaskInterrupts() {
  // The old state goes back through RestoreInterrupts, so a nested pair saves false and leaves
  // interrupts masked for the outer one.
  bool Was = B().InterruptsEnabled;
  B().InterruptsEnabled = false;
  return Was;
}

void RestoreInterrupts(bool WereEnabled) { B().InterruptsEnabled = WereEnabled; }

uint8_t ReadMmio8(uint64_t Address) { return uint8_t(B().ReadMmio(Address, 1)); }
uint16_t ReadMmio16(uint64_t Address) { return uint16_t(B().ReadMmio(Address, 2)); }
uint32_t ReadMmio32(uint64_t Address) { return uint32_t(B().ReadMmio(Address, 4)); }
uint64_t ReadMmio64(uint64_t Address) { return B().ReadMmio(Address, 8); }

uint8_t WriteMmio8(uint64_t Address, uint8_t Value) {
  B().WriteMmio(Address, 1, Value);
  return Value;
}

uint32_t WriteMmio32(uint64_t Address, uint32_t Value) {
  B().WriteMmio(Address, 4, Value);
  return Value;
}

uint32_t OrMmio32(uint64_t Address, uint32_t OrMask) { return WriteMmio32(Address, ReadMmio32(Address) | OrMask); }

uint32_t AndOrMmio32(uint64_t Address, uint32_t AndMask, uint32_t OrMask) {
  // The AND comes first, so OrMask bits end up set even where AndMask clears them: 0xF0 with masks
  // 0x3C and 0x01 becomes 0x31.
  return WriteMmio32(Address, (ReadMmio32(Address) & AndMask) | OrMask);
}

const volatile uint8_t* PhysicalToPointer(uint64_t Address) { return B().PhysicalToPointer(Address); }

void ReadPhysical(void* Buffer, uint64_t Address, uint32_t Length) {
  B().ReadPhysical(Address, static_cast<uint8_t*>(Buffer), Length);
}

bool PhysicalMatches(uint64_t Address, const uint8_t* Expected, uint32_t Length) {
  return B().PhysicalMatches(Address, Expected, Length);
}
