// Power units and the per-SKU power fixes (see power_units.h).
#include "coretune/power_units.h"

#include "coretune/coretune.h"
#include "coretune/module_state.h"
#include "coretune/registers.h"
#include "fwsupport/bits.h"
#include "fwsupport/hardware_access.h"

namespace {

// Host bridges of the parts whose PL1 time window defaults to 28 s.
constexpr uint16_t LongTimeWindowDeviceIds[] = {0x0C04, 0x0A04, 0x0D04, 0x0A0C, 0x1604, 0x1614};
constexpr uint8_t LongPl1TimeWindow = 28;
constexpr uint8_t ShortPl1TimeWindow = 8;

// The plain-path fixes hold for any processor and match the TDP exactly; every
// one that matches applies.
constexpr SkuPowerFix PlainSkuPowerFixes[] = {
    {0, 4700, 3072, 0, 4100, 0, 0},
    {0, 5700, 0, 0, 6700, 8375, 0},
    {0, 1500, 0, 0, 0, 2500, 0},
    {0, 450, 0, 0, 0, 1500, 0},
};
constexpr const SkuPowerFix* PlainSkuPowerFixesEnd =
    PlainSkuPowerFixes + sizeof(PlainSkuPowerFixes) / sizeof(PlainSkuPowerFixes[0]);

// The Config TDP fixes hold for one signature class, match the TDP truncated to
// hundredths, and the first that matches is the one.
constexpr SkuPowerFix CtdpSkuPowerFixes[] = {
    {CPU_CLASS_40650, 5700, 0, 0, 6700, 8375, 8375},
    {CPU_CLASS_40650, 1500, 0, 0, 2500, 2500, 2500},
    {CPU_CLASS_40650, 1150, 0, 0, 0, 2500, 2500},
    {CPU_CLASS_40650, 2800, 0, 40, 0, 3500, 3500},

    {CPU_CLASS_306D0, 1500, 0, 0, 0, 2500, 2500},
    {CPU_CLASS_306D0, 450, 0, 0, 600, 1500, 1500},
    {CPU_CLASS_306D0, 2800, 0, 0, 0, 0, 3500},
    {CPU_CLASS_306D0, 4700, 0, 0, 0, 0, 5875},
};

// An unset divisor counts as 1, which also keeps PolicyPowerToUnits from dividing by zero.
uint32_t PolicyPowerDivisor() { return CoreTune().PolicyPowerDivisor != 0 ? CoreTune().PolicyPowerDivisor : 1; }

bool PlainFixApplies(const SkuPowerFix& Fix) {
  const CoreTuneState& S = CoreTune();
  const PmPowerLimitSettings* Limits = S.Config->PowerLimits;
  // Cross-multiplied in 64 bits, so no division can round a near miss into a match. At 8 units per
  // watt a TDP of 376 units gives 37600 on both sides for the 4700 entry.
  if (uint64_t(S.PackageTdp) * 100 != uint64_t(Fix.TdpHundredths) * S.PowerUnitsPerWatt) return false;
  if (Fix.L3CacheKb != 0 && Fix.L3CacheKb != S.L3CacheSizeKb) return false;
  // A fix applies whole or not at all: a policy value for either limit the fix would set rules out
  // both.
  if (Fix.PowerLimit1 != 0 && Limits->PowerLimit1 != 0) return false;
  return Fix.PowerLimit2 == 0 || Limits->PowerLimit2 == 0;
}

// An unreadable or unset identity does not rule the fix out.
bool PcuSkuIdMatches(uint16_t Wanted) {
  // Returning here spares the mailbox command for entries that name no identity.
  if (Wanted == 0) return true;
  uint32_t Data = 0;
  uint32_t Completion = 0;
  EFI_STATUS Status = PcuMailboxRead(PCU_TRANSPORT_MCHBAR, PCU_CMD_READ_SKU_ID, &Data, &Completion);
  uint32_t Id = uint32_t(GetField(Data, PCU_SKU_ID));
  // When the mailbox call fails, Data keeps its initial 0.
  return EFI_ERROR(Status) || Id == 0 || Id == Wanted;
}

}  // namespace

uint64_t PolicyPowerToUnits(uint32_t Value) {
  // Multiplying first keeps fractions of a watt. At 8 units per watt and a divisor of 8, a policy
  // value of 12 gives 96 / 8 = 12 units; dividing first would give 8.
  return uint64_t(Value) * CoreTune().PowerUnitsPerWatt / PolicyPowerDivisor();
}

uint16_t PolicyPowerToUnitsWithinPackage(uint16_t Value) {
  uint16_t Units = uint16_t(PolicyPowerToUnits(Value));
  if (Units < CoreTune().PackageMinPower) return CoreTune().PackageMinPower;
  if (CoreTune().PackageMaxPower != 0 && Units > CoreTune().PackageMaxPower) return CoreTune().PackageMaxPower;
  return Units;
}

uint64_t HundredthsToUnits(uint32_t Hundredths) { return uint64_t(CoreTune().PowerUnitsPerWatt) * Hundredths / 100; }

// Adding 50 before the division rounds a half up: 30 gives 3800 / 100 = 38, where the exact
// product is 37.5.
uint32_t Round125(uint32_t Value) { return (Value * 125 + 50) / 100; }

uint8_t HostBridgePl1TimeWindow() {
  for (uint16_t Id : LongTimeWindowDeviceIds)
    if (CoreTune().HostBridgeDeviceId == Id) return LongPl1TimeWindow;
  return ShortPl1TimeWindow;
}

const SkuPowerFix* NextPlainSkuPowerFix(const SkuPowerFix* After) {
  // The search resumes one entry past After, so After must be a pointer this function returned.
  // Policy and TDP are tested again for each entry.
  for (const SkuPowerFix* Fix = After != nullptr ? After + 1 : PlainSkuPowerFixes; Fix != PlainSkuPowerFixesEnd;
       ++Fix)
    if (PlainFixApplies(*Fix)) return Fix;
  return nullptr;
}

const SkuPowerFix* FindCtdpSkuPowerFix(uint32_t Class) {
  const CoreTuneState& S = CoreTune();
  // Guards the division below; without a unit scale the TDP cannot be expressed in hundredths.
  if (S.PowerUnitsPerWatt == 0) return nullptr;
  // At 8 units per watt, 92 units give 9200 / 8 = 1150, the key of the 11.5 W entry.
  uint16_t Key = uint16_t(100u * S.PackageTdp / S.PowerUnitsPerWatt);
  for (const SkuPowerFix& Fix : CtdpSkuPowerFixes) {
    if (Fix.CpuClass != Class || Fix.TdpHundredths != Key) continue;
    // Asked last, so the mailbox is used only once class and TDP agree. A different identity moves
    // the search on to the next entry.
    if (PcuSkuIdMatches(Fix.PcuSkuId)) return &Fix;
  }
  return nullptr;
}

void ApplySkuPowerLimits(const SkuPowerFix& Fix) {
  // Starting from the present value preserves the enable bits, the time window and any limit the
  // fix leaves at 0. A PL2 of 8375 at 8 units per watt becomes 670 units.
  uint64_t Limit = ReadMsr(MSR_PKG_POWER_LIMIT);
  if (Fix.PowerLimit1 != 0)
    Limit = SetField(Limit, PKG_POWER_LIMIT_PL1, BoundPowerField(HundredthsToUnits(Fix.PowerLimit1)));
  if (Fix.PowerLimit2 != 0)
    Limit = SetField(Limit, PKG_POWER_LIMIT_PL2, BoundPowerField(HundredthsToUnits(Fix.PowerLimit2)));
  WriteMsr(MSR_PKG_POWER_LIMIT, Limit);
}
