#include "sim/board/msr_catalog.h"

#include <iterator>

#include "sim/board/board.h"

namespace sim {

namespace {

struct CatalogEntry {
  uint32_t Index;
  MsrScope Scope;
  bool WriteFaults;       // read-only register: a write is a #GP
  uint64_t ReadOnlyMask;  // bits a write leaves alone
  int LockBit;            // -1: none
  uint64_t LockedMask;    // bits frozen once the lock bit is set
};

constexpr uint64_t All = ~0ull;
constexpr MsrScope Thread = MsrScope::Thread;
constexpr MsrScope Core = MsrScope::Core;
constexpr MsrScope Package = MsrScope::Package;

constexpr CatalogEntry kCatalog[] = {
    {0x035, Package, true, All, -1, 0},                    // MSR_CORE_THREAD_COUNT
    {0x0CE, Package, true, All, -1, 0},                    // MSR_PLATFORM_INFO
    {0x0E2, Core, false, 0, 15, 0x0000FFFF},               // MSR_PKG_CST_CONFIG_CONTROL: lock freezes 15:0
    {0x0E3, Package, false, 0, -1, 0},                     // adjust value
    {0x0E4, Core, false, 0, -1, 0},                        // MSR_PMG_IO_CAPTURE_BASE
    {0x0FE, Thread, true, All, -1, 0},                     // IA32_MTRRCAP
    {0x150, Package, false, 0, -1, 0},                     // PCU mailbox (device hooks)
    {0x194, Package, false, 0x000E0000, 20, All},          // flex ratio: bins 19:17 are the part's, lock 20
    {0x199, Thread, false, 0, -1, 0},                      // IA32_PERF_CTL
    {0x19B, Thread, false, 0, -1, 0},                      // IA32_THERM_INTERRUPT
    {0x1A0, Thread, false, 0, -1, 0},                      // IA32_MISC_ENABLE
    {0x1A2, Package, true, All, -1, 0},                    // MSR_TEMPERATURE_TARGET
    {0x1AA, Core, false, 0, -1, 0},                        // MSR_MISC_PWR_MGMT
    {0x1AD, Package, false, 0xFFFFFFFF00000000, -1, 0},    // MSR_TURBO_RATIO_LIMIT: limits for 1 to 4 cores
    {0x1FC, Package, false, 0, 23, 0x00600001},            // MSR_POWER_CTL: lock freezes bits 0, 21, 22
    {0x606, Package, true, All, -1, 0},                    // MSR_RAPL_POWER_UNIT
    {0x60A, Package, false, 0, -1, 0},                     // MSR_PKGC3_IRTL
    {0x60B, Package, false, 0, -1, 0},                     // MSR_PKGC6_IRTL
    {0x60C, Package, false, 0, -1, 0},                     // MSR_PKGC7_IRTL
    {0x610, Package, false, 0, 63, All},                   // MSR_PKG_POWER_LIMIT
    {0x614, Package, true, All, -1, 0},                    // MSR_PKG_POWER_INFO
    {0x615, Package, false, 0, 31, 0xFFFFFFFF},            // PL3
    {0x618, Package, false, 0, 63, All},                   // MSR_DRAM_POWER_LIMIT
    {0x633, Package, false, 0, -1, 0},                     // MSR_PKGC8_IRTL
    {0x634, Package, false, 0, -1, 0},                     // MSR_PKGC9_IRTL
    {0x635, Package, false, 0, -1, 0},                     // MSR_PKGC10_IRTL
    {0x648, Package, true, All, -1, 0},                    // MSR_CONFIG_TDP_NOMINAL
    {0x649, Package, true, All, -1, 0},                    // MSR_CONFIG_TDP_LEVEL1
    {0x64A, Package, true, All, -1, 0},                    // MSR_CONFIG_TDP_LEVEL2
    {0x64B, Package, false, 0xFFFFFFFF7FFFFFFC, 31, All},  // MSR_CONFIG_TDP_CONTROL: level 1:0, lock 31
    {0x64C, Package, false, 0xFFFFFFFF7FFFFF00, 31, All},  // MSR_TURBO_ACTIVATION_RATIO: ratio 7:0, lock 31
};

// Variable MTRR pairs (base, mask) from 0x200.
constexpr uint32_t kVariableMtrrBase = 0x200;
constexpr uint32_t kVariableMtrrPairs = 10;

}  // namespace

bool IsModelledMsr(uint32_t Index) {
  for (const CatalogEntry& E : kCatalog)
    if (E.Index == Index) return true;
  return Index >= kVariableMtrrBase && Index < kVariableMtrrBase + 2 * kVariableMtrrPairs;
}

unsigned ModelledMsrCount() { return unsigned(std::size(kCatalog)) + 2 * kVariableMtrrPairs; }

void DefineKnownMsrs(Board& B) {
  for (const CatalogEntry& E : kCatalog) {
    MsrModel M;
    M.Scope = E.Scope;
    M.WriteFaults = E.WriteFaults;
    M.ReadOnlyMask = E.ReadOnlyMask;
    M.LockBit = E.LockBit;
    M.LockedMask = E.LockedMask;
    B.DefineMsr(E.Index, M);
  }
  // Variable MTRR pairs (base, mask); IA32_MTRRCAP bits 7:0 say how many are used.
  // Changing one with caching enabled, or to a reserved memory type, is a fault.
  for (uint32_t N = 0; N < kVariableMtrrPairs; ++N) {
    MsrModel Base;
    Base.OnWrite = [](Board& Bd, unsigned, uint64_t Value) {
      uint64_t Type = Value & 0xFF;
      if (Type != 0 && Type != 1 && Type != 4 && Type != 5 && Type != 6)
        Bd.Fault("variable MTRR written with the reserved memory type " + Hex(Type));
      if (!(Bd.Cr0 & 0x40000000)) Bd.Fault("variable MTRR written with caching enabled (CR0.CD clear)");
    };
    MsrModel Mask;
    Mask.OnWrite = [](Board& Bd, unsigned, uint64_t) {
      if (!(Bd.Cr0 & 0x40000000)) Bd.Fault("variable MTRR written with caching enabled (CR0.CD clear)");
    };
    B.DefineMsr(kVariableMtrrBase + 2 * N, Base);
    B.DefineMsr(kVariableMtrrBase + 2 * N + 1, Mask);
  }
}

}  // namespace sim
