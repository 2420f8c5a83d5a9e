// HardwareAccess for the PE32+ build: the instructions themselves.
#include "fwsupport/hardware_access.h"

uint16_t ReadPort16(uint16_t Port) {
  uint16_t Value;
  // The "Nd" constraint lets a constant port up to 0xFF be encoded in the instruction; other ports
  // go through DX.
  __asm__ __volatile__("inw %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

uint32_t ReadPort32(uint16_t Port) {
  uint32_t Value;
  __asm__ __volatile__("inl %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

void WritePort8(uint16_t Port, uint8_t Value) { __asm__ __volatile__("outb %0, %1" : : "a"(Value), "Nd"(Port)); }

void WritePort32(uint16_t Port, uint32_t Value) { __asm__ __volatile__("outl %0, %1" : : "a"(Value), "Nd"(Port)); }

uint64_t ReadMsr(uint32_t Index) {
  uint32_t Low, High;
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  // RDMSR splits the value over EDX:EAX. High is widened before the shift, since shifting a 32-bit
  // value by 32 is undefined.
  return (uint64_t(High) << 32) | Low;
}

void WriteMsr(uint32_t Index, uint64_t Value) {
  // The memory clobber keeps the compiler from moving memory accesses across the write.
  __asm__ __volatile__("wrmsr" : : "c"(Index), "a"(uint32_t(Value)), "d"(uint32_t(Value >> 32)) : "memory");
}

void ReadCpuidSubleaf(uint32_t Leaf, uint32_t Subleaf, uint32_t* Eax, uint32_t* Ebx, uint32_t* Ecx, uint32_t* Edx) {
  uint32_t A, B, C, D;
  // CPUID overwrites all four registers, so all are declared as outputs even when the caller
  // passes null for some.
  __asm__ __volatile__("cpuid" : "=a"(A), "=b"(B), "=c"(C), "=d"(D) : "a"(Leaf), "c"(Subleaf));
  if (Eax) *Eax = A;
  if (Ebx) *Ebx = B;
  if (Ecx) *Ecx = C;
  if (Edx) *Edx = D;
}

void ReadCpuid(uint32_t Leaf, uint32_t* Eax, uint32_t* Ebx, uint32_t* Ecx, uint32_t* Edx) {
  // Subleaf 0 gives ECX a defined value; leaves that have subleaves would otherwise answer for
  // whatever ECX held.
  ReadCpuidSubleaf(Leaf, 0, Eax, Ebx, Ecx, Edx);
}

static uint64_t ReadCr0() {
  uint64_t Value;
  __asm__ __volatile__("mov %%cr0, %0" : "=r"(Value));
  return Value;
}

static void WriteCr0(uint64_t Value) { __asm__ __volatile__("mov %0, %%cr0" : : "r"(Value) : "memory"); }

static void WriteBackInvalidate() { __asm__ __volatile__("wbinvd" : : : "memory"); }

// Bit 30 (CD) and bit 29 (NW): 0x40000000 | 0x20000000.
constexpr uint64_t CR0_CD_NW = 0x60000000;

void DisableCaching() {
  WriteBackInvalidate();
  WriteCr0(ReadCr0() | CR0_CD_NW);
  // Drops lines that were cached between the first flush and the CR0 write.
  WriteBackInvalidate();
}

void EnableCaching() {
  // Both bits go in one write, because clearing CD while NW stays set raises a general protection
  // fault.
  WriteCr0(ReadCr0() & ~CR0_CD_NW);
  WriteBackInvalidate();
}

bool SaveAndMaskInterrupts() {
  uint64_t Flags;
  // The flags are saved before cli, so bit 9 (IF) still shows the caller's state.
  __asm__ __volatile__("pushfq; popq %0; cli" : "=r"(Flags) : : "memory");
  return (Flags & (1u << 9)) != 0;
}

void RestoreInterrupts(bool WereEnabled) {
  // Takes the result of SaveAndMaskInterrupts; a caller that already ran masked stays masked.
  if (WereEnabled)
    __asm__ __volatile__("sti" : : : "memory");
  else
    __asm__ __volatile__("cli" : : : "memory");
}

// The volatile access makes the compiler perform each read, at the stated width, even if the
// result looks redundant.
uint8_t ReadMmio8(uint64_t Address) { return *reinterpret_cast<volatile uint8_t*>(Address); }
uint16_t ReadMmio16(uint64_t Address) { return *reinterpret_cast<volatile uint16_t*>(Address); }
uint32_t ReadMmio32(uint64_t Address) { return *reinterpret_cast<volatile uint32_t*>(Address); }
uint64_t ReadMmio64(uint64_t Address) { return *reinterpret_cast<volatile uint64_t*>(Address); }

uint8_t WriteMmio8(uint64_t Address, uint8_t Value) {
  *reinterpret_cast<volatile uint8_t*>(Address) = Value;
  // This is the value passed in, not a read-back of the register.
  return Value;
}

uint32_t WriteMmio32(uint64_t Address, uint32_t Value) {
  *reinterpret_cast<volatile uint32_t*>(Address) = Value;
  return Value;
}

// A separate read and write, not an atomic update.
uint32_t OrMmio32(uint64_t Address, uint32_t OrMask) { return WriteMmio32(Address, ReadMmio32(Address) | OrMask); }

uint32_t AndOrMmio32(uint64_t Address, uint32_t AndMask, uint32_t OrMask) {
  // OrMask is applied last, so it wins where the masks conflict: 0xFF with AndMask 0xF0 and OrMask
  // 0x05 gives 0xF5.
  return WriteMmio32(Address, (ReadMmio32(Address) & AndMask) | OrMask);
}

const volatile uint8_t* PhysicalToPointer(uint64_t Address) {
  return reinterpret_cast<const volatile uint8_t*>(Address);
}
