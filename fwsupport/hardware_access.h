// HardwareAccess: the only place where driver code touches the processor and
// the chipset. Bound at link time: the PE32+ build executes the instructions,
// the host build forwards each access to the simulated board.
#pragma once

#include <stdint.h>

uint16_t ReadPort16(uint16_t Port);
uint32_t ReadPort32(uint16_t Port);
void WritePort8(uint16_t Port, uint8_t Value);
void WritePort32(uint16_t Port, uint32_t Value);

uint64_t ReadMsr(uint32_t Index);
void WriteMsr(uint32_t Index, uint64_t Value);

// Each output is optional (may be null).
void ReadCpuid(uint32_t Leaf, uint32_t* Eax, uint32_t* Ebx, uint32_t* Ecx, uint32_t* Edx);
void ReadCpuidSubleaf(uint32_t Leaf, uint32_t Subleaf, uint32_t* Eax, uint32_t* Ebx, uint32_t* Ecx, uint32_t* Edx);

// Write back and invalidate, CR0.CD|NW set, write back and invalidate again.
void DisableCaching();
// CR0.CD|NW cleared, then write back and invalidate.
void EnableCaching();

// Returns true when maskable interrupts were enabled, then masks them.
bool SaveAndMaskInterrupts();
void RestoreInterrupts(bool WereEnabled);

uint8_t ReadMmio8(uint64_t Address);
uint16_t ReadMmio16(uint64_t Address);
uint32_t ReadMmio32(uint64_t Address);
uint64_t ReadMmio64(uint64_t Address);
uint8_t WriteMmio8(uint64_t Address, uint8_t Value);
uint32_t WriteMmio32(uint64_t Address, uint32_t Value);
uint32_t OrMmio32(uint64_t Address, uint32_t OrMask);
uint32_t AndOrMmio32(uint64_t Address, uint32_t AndMask, uint32_t OrMask);

// Turns a physical address of memory that the drivers read by plain pointer
// (the memory-mapped flash window) into a pointer: identity on the target. On
// the host the pointer reaches to the end of the address's 4 KiB page; longer
// reads go through the two span routines below.
const volatile uint8_t* PhysicalToPointer(uint64_t Address);
// Copies Length bytes of that memory from Address into Buffer.
void ReadPhysical(void* Buffer, uint64_t Address, uint32_t Length);
// True when the Length bytes at Address equal Expected's, or are all 0xFF
// when Expected is null (erased flash).
bool PhysicalMatches(uint64_t Address, const uint8_t* Expected, uint32_t Length);
