#include "fwsupport/support.h"

#include "fwsupport/hardware_access.h"

#if FW_HOST_BUILD
#include <string.h>
#endif

SupportState gSupport;

uint64_t PcieFunctionBase(uint32_t Bus, uint32_t Device, uint32_t Function) {
  if (gSupport.PcieBase == 0) {
    bool WereEnabled = SaveAndMaskInterrupts();
    WritePort32(PCI_CONFIG_ADDRESS_PORT, PciConfigAddress(0, 0, 0, HOST_BRIDGE_PCIEXBAR));
    uint32_t PciExBar = ReadPort32(PCI_CONFIG_DATA_PORT);
    RestoreInterrupts(WereEnabled);
    gSupport.PcieBase = PciExBar & 0xFC000000u;  // 64 MiB aligned, below 4 GiB
  }
  return gSupport.PcieBase + ((uint64_t(Bus) << 20) | (uint64_t(Device) << 15) | (uint64_t(Function) << 12));
}

// A base programmed without its enable bit decodes nothing: reads there return
// all ones. Such an MCHBAR is as absent as one that reads 0.
uint32_t ReadMchBar() {
  uint32_t Register = ReadMmio32(PcieFunctionBase(0, 0, 0) + HOST_BRIDGE_MCHBAR);
  return (Register & MCHBAR_ENABLE) != 0 ? Register & ~MCHBAR_ENABLE : 0;
}

void PmTimerStall(uint64_t Microseconds) {
  if (Microseconds == 0) return;
  WritePort32(PCI_CONFIG_ADDRESS_PORT, PciConfigAddress(0, 31, 0, LPC_ACPI_BASE));
  uint16_t TimerPort = uint16_t((ReadPort16(PCI_CONFIG_DATA_PORT) & 0xFFFC) + PM_TIMER_OFFSET);

  uint32_t Start = ReadPort32(TimerPort) & PM_TIMER_MASK;
  uint64_t Total = Microseconds * 358 / 100 + Start + 1;
  uint64_t Wraps = Total >> 24;
  uint32_t Target = uint32_t(Total & PM_TIMER_MASK);
  uint32_t Last = Start;
  unsigned StillReads = 0;
  while (Wraps != 0 || Last < Target) {
    uint32_t Now = ReadPort32(TimerPort) & PM_TIMER_MASK;
    if (Now == Last) {
      if (++StillReads == PM_TIMER_STILL_READS) break;  // no timer there: waiting on would never end
      continue;
    }
    StillReads = 0;
    if (Now < Last) {  // the counter wrapped
      if (Wraps == 0) break;
      --Wraps;
    }
    Last = Now;
  }
}

// The host's copies of the support library move, clear and compare bytes with
// the C library: the same results, without a loop per byte in the simulator.
// The images keep their own loops.
void* CopyBytes(void* Destination, const void* Source, size_t Count) {
#if FW_HOST_BUILD
  return Count == 0 ? Destination : memmove(Destination, Source, Count);
#else
  auto* D = static_cast<volatile uint8_t*>(Destination);
  auto* S = static_cast<const volatile uint8_t*>(Source);
  if (Count == 0 || D == S) return Destination;
  if (S > D) {
    for (size_t I = 0; I < Count; ++I) D[I] = S[I];
  } else {
    for (size_t I = Count; I > 0; --I) D[I - 1] = S[I - 1];
  }
  return Destination;
#endif
}

void* ZeroBytes(void* Buffer, size_t Count) {
#if FW_HOST_BUILD
  return Count == 0 ? Buffer : memset(Buffer, 0, Count);
#else
  auto* B = static_cast<volatile uint8_t*>(Buffer);
  for (size_t I = 0; I < Count; ++I) B[I] = 0;
  return Buffer;
#endif
}

int CompareBytes(const void* First, const void* Second, size_t Count) {
  auto* A = static_cast<const int8_t*>(First);
  auto* B = static_cast<const int8_t*>(Second);
#if FW_HOST_BUILD
  if (Count == 0 || memcmp(A, B, Count) == 0) return 0;
#endif
  for (size_t I = 0; I < Count; ++I)
    if (A[I] != B[I]) return int(A[I]) - int(B[I]);
  return 0;
}

const char* FindSubstring(const char* String, const char* Pattern) {
  for (const char* Start = String;; ++Start) {
    const char* S = Start;
    const char* P = Pattern;
    while (*P != 0 && *S == *P) {
      ++S;
      ++P;
    }
    if (*P == 0) return Start;
    if (*S == 0) return nullptr;
  }
}

size_t WideStrLength(const CHAR16* String) {
  size_t Length = 0;
  while (String[Length] != 0) ++Length;
  return Length;
}

CHAR16* WideStrCopy(CHAR16* Destination, const CHAR16* Source) {
  size_t I = 0;
  do {
    Destination[I] = Source[I];
  } while (Source[I++] != 0);
  return Destination;
}

CHAR16* WideStrAppend(CHAR16* Destination, const CHAR16* Source) {
  WideStrCopy(Destination + WideStrLength(Destination), Source);
  return Destination;
}

int64_t DivS64x64Remainder(int64_t Dividend, int64_t Divisor, int64_t* Remainder) {
  // INT64_MIN / -1 overflows in C++; modulo 2^64 the quotient is INT64_MIN itself.
  if (Divisor == -1) {
    if (Remainder != nullptr) *Remainder = 0;
    return int64_t(0 - uint64_t(Dividend));
  }
  if (Remainder != nullptr) *Remainder = Dividend % Divisor;
  return Dividend / Divisor;
}
