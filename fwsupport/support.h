// Support routines shared by every driver: PCI Express configuration base,
// the timer stall, byte and string routines, 64-bit arithmetic.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "interfaces/uefi/base.h"

// PCI configuration mechanism 1 and the fixed chipset locations we rely on.
constexpr uint16_t PCI_CONFIG_ADDRESS_PORT = 0xCF8;
constexpr uint16_t PCI_CONFIG_DATA_PORT = 0xCFC;
constexpr uint32_t PCI_CONFIG_ENABLE = 0x80000000;
constexpr uint32_t HOST_BRIDGE_MCHBAR = 0x48;     // 0:0.0, low dword, bit 0 = enable
constexpr uint32_t MCHBAR_ENABLE = 1u << 0;       // MCHBAR bit 0: the range decodes
constexpr uint32_t HOST_BRIDGE_PCIEXBAR = 0x60;   // 0:0.0, bits 31:26 = base
constexpr uint32_t LPC_ACPI_BASE = 0x40;          // 0:31.0, 16-bit ACPI I/O base
constexpr uint32_t PM_TIMER_OFFSET = 8;           // ACPI PM timer at ACPI base + 8
constexpr uint32_t PM_TIMER_MASK = 0xFFFFFF;      // 24-bit counter at 3.579545 MHz
// A running timer moves within a few reads; this many reads in a row without a
// change mean there is no timer at the port (an ACPI base of 0, for one).
constexpr unsigned PM_TIMER_STILL_READS = 1024;

constexpr uint32_t PciConfigAddress(uint32_t Bus, uint32_t Device, uint32_t Function, uint32_t Register) {
  return PCI_CONFIG_ENABLE | (Bus << 16) | (Device << 11) | (Function << 8) | (Register & 0xFC);
}

// Address of the 4 KiB memory-mapped configuration space of a PCI function.
uint64_t PcieFunctionBase(uint32_t Bus, uint32_t Device, uint32_t Function);

// MCHBAR as a 32-bit address (register 0x48 of 0:0.0, bit 0 cleared), read
// afresh; 0 while the enable bit is clear.
uint32_t ReadMchBar();

// Busy-waits on the ACPI power-management timer; gives up when the timer does
// not move over PM_TIMER_STILL_READS reads in a row.
void PmTimerStall(uint64_t Microseconds);

void* CopyBytes(void* Destination, const void* Source, size_t Count);
void* ZeroBytes(void* Buffer, size_t Count);
// 0 when equal, else the first differing bytes (signed 8-bit) subtracted.
int CompareBytes(const void* First, const void* Second, size_t Count);
const char* FindSubstring(const char* String, const char* Pattern);
size_t WideStrLength(const CHAR16* String);
CHAR16* WideStrCopy(CHAR16* Destination, const CHAR16* Source);
CHAR16* WideStrAppend(CHAR16* Destination, const CHAR16* Source);

// 64-bit arithmetic. Unsigned forms are plain operators; the signed division
// truncates toward zero and wraps modulo 2^64 instead of trapping.
int64_t DivS64x64Remainder(int64_t Dividend, int64_t Divisor, int64_t* Remainder);

// Module state of the support library, one copy per driver image.
struct SupportState {
  uint64_t PcieBase;  // 0 until read; a base that reads as 0 is read again
};
extern SupportState gSupport;
