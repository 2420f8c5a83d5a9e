// Config TDP path of the power-limit step: package limits from the level
// table, per-SKU tuning, level selection and the MCHBAR mirror of the limits.
#include "coretune/coretune.h"
#include "coretune/power_limit_helpers.h"
#include "coretune/registers.h"
#include "fwsupport/bits.h"
#include "fwsupport/hardware_access.h"
#include "fwsupport/support.h"

namespace {

// Bits 31:15 keep what the mirror and the MSR half have set; 14:0 take the level's limit.
void MirrorPowerLimit(uint32_t Offset, uint32_t MsrHalf, uint32_t Power) {
  // When MCHBAR is absent the mirror write is skipped and only noted in MchBarSkipped; the caller
  // gets no error.
  uint32_t Address = 0;
  if (!MchBarRegister(Offset, MchBarCtdpMirror, &Address)) return;
  // ORing means a bit already set in the mirror is never cleared here: mirror 0x00008000, MSR half
  // 0x00DD8000 and a bounded limit of 0x2D0 give 0x00DD82D0.
  uint32_t Kept = ReadMmio32(Address) | MsrHalf;
  WriteMmio32(Address, uint32_t(SetField(Kept, PKG_POWER_LIMIT_MIRROR_LIMIT, BoundPowerField(Power))));
  RecordMchBarRegister(Address);
}

}  // namespace

// Needs Config, its CtdpSettings and PowerLimits, and a filled NVS level table. The package MSR is
// written first because the mirror step reads it back.
void ProgramConfigTdp() {
  const PmPolicyConfig* Config = CoreTune().Config;
  ProgramCtdpPowerLimits();
  // Runs only without custom policy levels, and before the mirror step, which then picks up any
  // PL2 changed in the level table.
  if (Config->CtdpSettings->Mode == 0) ApplySkuTuningTable();
  uint8_t Level = NvsArea()->CtdpBootLevel;
  // For level 2 the mirror takes the new limits before the level switches.
  bool MirrorFirst = Config->PowerLimits->CtdpBootLevel == 2;
  if (MirrorFirst) MirrorCtdpPowerLimits(Level);
  SelectCtdpLevel(Level);
  if (!MirrorFirst) MirrorCtdpPowerLimits(Level);
}

void ProgramCtdpPowerLimits() {
  const CoreTuneState& S = CoreTune();
  const PmNvsArea* Nvs = NvsArea();
  uint64_t Limit = ReadMsr(MSR_PKG_POWER_LIMIT);

  uint32_t Pl1 = 0;
  uint32_t Pl2 = 0;
  // A nonzero package maximum overrides the level table. Otherwise PL1 and PL2 are maximised
  // separately and may come from different levels: 120/150 and 140/145 give 140/150.
  if (S.PackageMaxPower != 0) {
    Pl1 = S.PackageMaxPower;
    Pl2 = Round125(S.PackageMaxPower);
  } else {
    for (unsigned I = 0; I < NvsCtdpLevelCount(); ++I) {
      if (Nvs->CtdpLevel[I].PowerLimit1 > Pl1) Pl1 = Nvs->CtdpLevel[I].PowerLimit1;
      if (Nvs->CtdpLevel[I].PowerLimit2 > Pl2) Pl2 = Nvs->CtdpLevel[I].PowerLimit2;
    }
  }

  const PmCtdpSettings* Ctdp = S.Config->CtdpSettings;
  uint32_t Window = Ctdp->Mode == 1 ? Ctdp->Level[0].PowerLimit1Time : DefaultPl1TimeWindow();

  Limit = SetField(Limit, PKG_POWER_LIMIT_PL1, BoundPowerField(Pl1));
  Limit = SetField(Limit, PKG_POWER_LIMIT_PL1_TIME, LookupTimeWindow(Window, Pl1TimeWindowTable));
  Limit = SetField(Limit, PKG_POWER_LIMIT_PL2, BoundPowerField(Pl2));
  Limit = SetBit(Limit, PKG_PL2_ENABLE, true);
  WriteMsr(MSR_PKG_POWER_LIMIT, Limit);
}

void ApplySkuTuningTable() {
  const SkuPowerFix* Fix = FindCtdpSkuPowerFix(PowerSignatureClass());
  if (Fix == nullptr) return;
  ApplySkuPowerLimits(*Fix);

  if (Fix->LevelPowerLimit2 == 0) return;
  uint16_t Pl2 = uint16_t(BoundPowerField(HundredthsToUnits(Fix->LevelPowerLimit2)));
  PmNvsArea* Nvs = NvsArea();
  // Overwrites every slot, including those beyond the current level count.
  for (PmNvsCtdpLevel& Level : Nvs->CtdpLevel) Level.PowerLimit2 = Pl2;
}

void SelectCtdpLevel(uint8_t Level) {
  PmNvsArea* Nvs = NvsArea();
  // An out-of-range level falls back to level 0: with three levels, 3 selects 0.
  if (Level == 0xFF || Level >= NvsCtdpLevelCount()) Level = 0;
  const PmNvsCtdpLevel& Entry = Nvs->CtdpLevel[Level];
  // TarRatio is stored one below the level's ratio, so a level reported at 24 holds 23 and gives a
  // boot ratio of 24 here.
  CoreTune().CtdpBootRatio = uint16_t(Entry.TarRatio + 1);
  Nvs->PStateLimitIndex = Entry.PStateIndex;

  bool Lock = CoreTune().Config->PowerLimits->CtdpLock == 1;
  // A locked register (bit 31 or anything above it set) is left as it is.
  uint64_t Control = ReadMsr(MSR_CONFIG_TDP_CONTROL);
  if (Control < 0x80000000) {
    Control = SetField(Control, CTDP_CONTROL_LEVEL, Level & 3);
    Control = SetField(Control, CTDP_CONTROL_BITS30_16, 0);
    Control = SetBit(Control, CTDP_CONTROL_LOCK, Lock);
    WriteMsr(MSR_CONFIG_TDP_CONTROL, Control);
  }
  uint64_t Activation = ReadMsr(MSR_TURBO_ACTIVATION_RATIO);
  // Tested apart from the control register, so a lock on one does not stop the other from being
  // updated.
  if (Activation < 0x80000000) {
    Activation = SetField(Activation, TURBO_ACTIVATION_RATIO, Entry.TarRatio);
    Activation = SetBit(Activation, TURBO_ACTIVATION_LOCK, Lock);
    WriteMsr(MSR_TURBO_ACTIVATION_RATIO, Activation);
  }
}

void MirrorCtdpPowerLimits(uint8_t Level) {
  const PmNvsArea* Nvs = NvsArea();
  // Level 0xFF puts level 0's limits in the MSR itself and leaves the MCHBAR mirror untouched.
  if (Level == 0xFF) {
    uint64_t Limit = ReadMsr(MSR_PKG_POWER_LIMIT);
    Limit = SetField(Limit, PKG_POWER_LIMIT_PL1, BoundPowerField(Nvs->CtdpLevel[0].PowerLimit1));
    Limit = SetField(Limit, PKG_POWER_LIMIT_PL2, BoundPowerField(Nvs->CtdpLevel[0].PowerLimit2));
    WriteMsr(MSR_PKG_POWER_LIMIT, Limit);
    return;
  }
  unsigned I = Level < NvsCtdpLevelCount() ? Level : 0;
  // Read afresh so that the mirror also receives the time window and enable bits now in the MSR;
  // PL1 uses the low half, PL2 the high half.
  uint64_t Limit = ReadMsr(MSR_PKG_POWER_LIMIT);
  MirrorPowerLimit(MCHBAR_PKG_POWER_LIMIT_LOW, uint32_t(Limit), Nvs->CtdpLevel[I].PowerLimit1);
  MirrorPowerLimit(MCHBAR_PKG_POWER_LIMIT_HIGH, uint32_t(Limit >> 32), Nvs->CtdpLevel[I].PowerLimit2);
}
