// Power units: how policy watts and hundredths of a watt become the units of
// the processor's power fields, the 1.25 x rule for PL2, the PL1 time window
// each host bridge defaults to, and the per-SKU power fixes.
#pragma once

#include <stdint.h>

#include "coretune/registers.h"
#include "fwsupport/bits.h"

// A 15-bit power field holds at most this many power units; wider values are
// bounded here so they never spill into the enable or clamp bits.
constexpr uint32_t POWER_FIELD_MAX = uint32_t(FieldMax(PKG_POWER_LIMIT_PL1));

constexpr uint32_t BoundPowerField(uint64_t Units) {
  return Units > POWER_FIELD_MAX ? POWER_FIELD_MAX : static_cast<uint32_t>(Units);
}

// A policy power value (watts, or eighths of a watt) in power units, not bounded.
uint64_t PolicyPowerToUnits(uint32_t Value);

// The same taken to 16 bits, then held within the package's minimum and
// maximum power (a maximum of 0 is no bound): a policy Config TDP level.
uint16_t PolicyPowerToUnitsWithinPackage(uint16_t Value);

// Hundredths of a watt in power units, not bounded.
uint64_t HundredthsToUnits(uint32_t Hundredths);

// 1.25 x Value, a remainder of one half or more counting as a whole unit: PL2
// where only PL1 is known.
uint32_t Round125(uint32_t Value);

// The PL1 time window, in seconds, that this boot's host bridge defaults to.
uint8_t HostBridgePl1TimeWindow();

// Parts whose own power figures are known to be wrong get fixed limits. Power
// fields in hundredths of a watt; 0 leaves the target alone.
struct SkuPowerFix {
  uint32_t CpuClass;       // Config TDP path: the signature class the fix is for
  uint16_t TdpHundredths;  // package TDP x 100
  uint16_t L3CacheKb;      // plain path: 0 for any cache size
  uint16_t PcuSkuId;       // Config TDP path: 0 for any part, else the PCU_SKU_ID it must report
  uint16_t PowerLimit1;
  uint16_t PowerLimit2;
  uint16_t LevelPowerLimit2;  // Config TDP path: PL2 of every PmNvsArea level
};

// Every fix of the plain path that applies to this part, in table order.
// Next(nullptr) gives the first; nullptr once there are no more.
const SkuPowerFix* NextPlainSkuPowerFix(const SkuPowerFix* After);

// The one fix of the Config TDP path for this part of signature class Class, or nullptr.
const SkuPowerFix* FindCtdpSkuPowerFix(uint32_t Class);

// Writes the fix's PL1 and PL2 into MSR_PKG_POWER_LIMIT, bounded to the field
// (the register is written back even when the fix names neither).
void ApplySkuPowerLimits(const SkuPowerFix& Fix);
