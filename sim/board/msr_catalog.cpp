#include "sim/board/msr_catalog.h"

#include <iterator>

#include "sim/board/board.h"
#include "sim/board/registers.h"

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
    {MSR_CORE_THREAD_COUNT, Package, true, All, -1, 0},
    {MSR_PLATFORM_INFO, Package, true, All, -1, 0},
    // The lock freezes the limit and the rest of bits 15:0.
    {MSR_PKG_CST_CONFIG_CONTROL, Core, false, 0, PKG_CST_CONFIG_LOCK, BitMask(15, 0)},
    {MSR_ADJUST_VALUE, Package, false, 0, -1, 0},
    {MSR_PMG_IO_CAPTURE_BASE, Core, false, 0, -1, 0},
    {IA32_MTRRCAP, Thread, true, All, -1, 0},
    {MSR_PCU_MAILBOX, Package, false, 0, -1, 0},  // device hooks
    // The overclocking bins are the part's own.
    {MSR_FLEX_RATIO, Package, false, FieldMask(FLEX_RATIO_OVERCLOCK_BINS), FLEX_RATIO_LOCK, All},
    {IA32_PERF_CTL, Thread, false, 0, -1, 0},
    {IA32_THERM_INTERRUPT, Thread, false, 0, -1, 0},
    {IA32_MISC_ENABLE, Thread, false, 0, -1, 0},
    {MSR_TEMPERATURE_TARGET, Package, true, All, -1, 0},
    {MSR_MISC_PWR_MGMT, Core, false, 0, -1, 0},
    // Only the limits for 1 to 4 active cores are written.
    {MSR_TURBO_RATIO_LIMIT, Package, false, BitMask(63, 32), -1, 0},
    {MSR_POWER_CTL, Package, false, 0, POWER_CTL_LOCK, POWER_CTL_LOCKED_BITS},
    {MSR_RAPL_POWER_UNIT, Package, true, All, -1, 0},
    {MSR_PKGC3_IRTL, Package, false, 0, -1, 0},
    {MSR_PKGC6_IRTL, Package, false, 0, -1, 0},
    {MSR_PKGC7_IRTL, Package, false, 0, -1, 0},
    {MSR_PKG_POWER_LIMIT, Package, false, 0, PKG_POWER_LIMIT_LOCK, All},
    {MSR_PKG_POWER_INFO, Package, true, All, -1, 0},
    {MSR_PL3_CONTROL, Package, false, 0, PL3_LOCK, BitMask(31, 0)},
    {MSR_DRAM_POWER_LIMIT, Package, false, 0, DRAM_POWER_LIMIT_LOCK, All},
    {MSR_PKGC8_IRTL, Package, false, 0, -1, 0},
    {MSR_PKGC9_IRTL, Package, false, 0, -1, 0},
    {MSR_PKGC10_IRTL, Package, false, 0, -1, 0},
    {MSR_CONFIG_TDP_NOMINAL, Package, true, All, -1, 0},
    {MSR_CONFIG_TDP_LEVEL1, Package, true, All, -1, 0},
    {MSR_CONFIG_TDP_LEVEL2, Package, true, All, -1, 0},
    // Only the level and the lock are writable.
    {MSR_CONFIG_TDP_CONTROL, Package, false, ~(FieldMask(CONFIG_TDP_LEVEL) | BitMask(CONFIG_TDP_LOCK, CONFIG_TDP_LOCK)),
     CONFIG_TDP_LOCK, All},
    // Only the ratio and the lock are writable.
    {MSR_TURBO_ACTIVATION_RATIO, Package, false,
     ~(FieldMask(TURBO_ACTIVATION_RATIO) | BitMask(TURBO_ACTIVATION_LOCK, TURBO_ACTIVATION_LOCK)), TURBO_ACTIVATION_LOCK,
     All},
};

}  // namespace

bool IsModelledMsr(uint32_t Index) {
  for (const CatalogEntry& E : kCatalog)
    if (E.Index == Index) return true;
  return Index >= IA32_MTRR_PHYSBASE0 && Index < IA32_MTRR_PHYSBASE0 + 2 * VARIABLE_MTRR_PAIRS;
}

unsigned ModelledMsrCount() { return unsigned(std::size(kCatalog)) + 2 * VARIABLE_MTRR_PAIRS; }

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
  for (uint32_t N = 0; N < VARIABLE_MTRR_PAIRS; ++N) {
    MsrModel Base;
    Base.OnWrite = [](Board& Bd, unsigned, uint64_t Value) {
      uint64_t Type = GetField(Value, MTRR_TYPE);
      if (Type != MTRR_TYPE_UNCACHEABLE && Type != MTRR_TYPE_WRITE_COMBINING && Type != MTRR_TYPE_WRITE_THROUGH &&
          Type != MTRR_TYPE_WRITE_PROTECT && Type != MTRR_TYPE_WRITE_BACK)
        Bd.Fault("variable MTRR written with the reserved memory type " + Hex(Type));
      if (!BitIsSet(Bd.Cr0, CR0_CACHE_DISABLE)) Bd.Fault("variable MTRR written with caching enabled (CR0.CD clear)");
    };
    MsrModel Mask;
    Mask.OnWrite = [](Board& Bd, unsigned, uint64_t) {
      if (!BitIsSet(Bd.Cr0, CR0_CACHE_DISABLE)) Bd.Fault("variable MTRR written with caching enabled (CR0.CD clear)");
    };
    B.DefineMsr(IA32_MTRR_PHYSBASE0 + 2 * N, Base);
    B.DefineMsr(IA32_MTRR_PHYSBASE0 + 2 * N + 1, Mask);
  }
}

}  // namespace sim
