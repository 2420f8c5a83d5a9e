// Package power limits: PL1/PL2 on the plain path, the per-SKU defaults, the
// adjust value, the clamp, PL3 and the DRAM power limit.
#include "coretune/coretune.h"
#include "coretune/power_limit_helpers.h"
#include "coretune/registers.h"
#include "fwsupport/bits.h"
#include "fwsupport/hardware_access.h"
#include "fwsupport/support.h"
#include "interfaces/coretune/pm_nvs_area.h"
#include "interfaces/coretune/pm_policy.h"

// PmThermalSettings.Flags: how byte 0 of the clamp setting is chosen.
constexpr BitField MailboxByte0Mode{MailboxByte0ModeShift + 1, MailboxByte0ModeShift};

EFI_STATUS ProgramPowerLimits(bool CtdpAvailable) {
  ProgramAdjustValue();
  if (CtdpAvailable)
    ProgramConfigTdp();
  else
    ProgramPlainPowerLimits();
  ProgramPowerLimitClamp();
  ProgramPowerLimit3();
  CopyDramPowerLimit();
  return EFI_SUCCESS;
}

void ProgramAdjustValue() {
  const PmPolicyConfig* Config = CoreTune().Config;
  if (Config->AdjustMagnitude == 0) return;
  if (!BitIsSet(ReadMsr(MSR_PLATFORM_INFO), PLATFORM_INFO_ADJUST_ALLOWED)) return;
  // The magnitude is in thousandths; the register counts 1/65536, rounded half up.
  uint32_t Scaled = Config->AdjustMagnitude * 65536u;
  uint32_t Value = Scaled / 1000 + (Scaled % 1000 >= 500 ? 1 : 0);
  if (Config->AdjustSign == 1) Value = 0u - Value;
  WriteMsr(MSR_ADJUST_VALUE, SetField(ReadMsr(MSR_ADJUST_VALUE), ADJUST_VALUE, Value));
}

static uint64_t PlainPowerLimit1() {
  const CoreTuneState& S = CoreTune();
  uint16_t Policy = S.Config->PowerLimits->PowerLimit1;
  if (Policy == 0) return S.PackageTdp;
  uint64_t Units = PolicyPowerToUnits(Policy);
  if (S.PackageMinPower != 0 && Units < S.PackageMinPower) return S.PackageMinPower;
  if (S.PackageMaxPower != 0 && Units > S.PackageMaxPower) return S.PackageMaxPower;
  return Units;
}

static uint64_t PlainPowerLimit2() {
  const CoreTuneState& S = CoreTune();
  uint16_t Policy = S.Config->PowerLimits->PowerLimit2;
  uint64_t Units = Policy == 0 ? Round125(S.PackageTdp) : PolicyPowerToUnits(Policy);
  if (S.PackageMaxPower != 0 && Units > S.PackageMaxPower) Units = S.PackageMaxPower;
  if (Units < S.PackageMinPower) Units = S.PackageMinPower;
  return Units;
}

void ProgramPlainPowerLimits() {
  CoreTuneState& S = CoreTune();
  PmPowerLimitSettings* Limits = S.Config->PowerLimits;
  if (S.TdpLimitProgrammable == 1) {
    uint64_t Limit = ReadMsr(MSR_PKG_POWER_LIMIT);
    Limit = SetField(Limit, PKG_POWER_LIMIT_PL1, BoundPowerField(PlainPowerLimit1()));
    Limit = SetBit(Limit, PKG_PL1_ENABLE, true);
    if (Limits->PowerLimit1Time == 0 || Limits->PowerLimit1Time > 0x7FFF) DefaultPl1TimeWindow();
    Limit = SetField(Limit, PKG_POWER_LIMIT_PL1_TIME, LookupTimeWindow(Limits->PowerLimit1Time, Pl1TimeWindowTable));
    Limit = SetField(Limit, PKG_POWER_LIMIT_PL2, BoundPowerField(PlainPowerLimit2()));
    Limit = SetBit(Limit, PKG_PL2_ENABLE, (S.Config->FunctionEnables->Flags & EnablePowerLimit2) != 0);
    WriteMsr(MSR_PKG_POWER_LIMIT, Limit);
  }
  if (S.MinRatioLowered) UpdateMsrBit(MSR_PKG_POWER_LIMIT, PKG_PL1_CLAMP, true);

  ApplySkuPowerDefaults();

  // The plain path publishes its limits as the one Config TDP level.
  uint64_t Limit = ReadMsr(MSR_PKG_POWER_LIMIT);
  PmNvsArea* Nvs = NvsArea();
  PmNvsCtdpLevel& Level = Nvs->CtdpLevel[0];
  Level.PowerLimit1 = uint16_t(GetField(Limit, PKG_POWER_LIMIT_PL1));
  Level.PowerLimit2 = uint16_t(GetField(Limit, PKG_POWER_LIMIT_PL2));
  Level.PowerLimit1Time = uint8_t(Limits->PowerLimit1Time);
  Level.TarRatio = uint8_t(S.MaxTurboRatio);
  Level.CtdpControl = 1;
  Nvs->CtdpLevelCount = 1;
  Nvs->CtdpBootLevel = 0;
}

// Parts whose own figures are known to be too low get fixed defaults when the
// policy gives none.
void ApplySkuPowerDefaults() {
  for (const SkuPowerFix* Fix = NextPlainSkuPowerFix(nullptr); Fix != nullptr; Fix = NextPlainSkuPowerFix(Fix))
    ApplySkuPowerLimits(*Fix);
}

void ProgramPowerLimitClamp() {
  uint32_t Class = PowerSignatureClass();
  uint32_t Stepping = PowerStepping();
  bool Applies = (Class == CPU_CLASS_40650 && Stepping >= 1) || (Class == CPU_CLASS_306C0 && Stepping >= 3) ||
                 (Class == CPU_CLASS_40660 && Stepping >= 1) || Class == CPU_CLASS_306D0 || Class == CPU_CLASS_40670;
  if (!Applies) return;

  const PmThermalSettings* Thermal = CoreTune().Config->ThermalSettings;
  uint32_t Mode = GetField(Thermal->Flags, MailboxByte0Mode) == 1 ? 0 : 1;
  uint32_t Setting = uint32_t(SetField(0, PCU_CLAMP_SETTING_MODE, Mode));
  if (CoreTune().PolicyRevision >= 7) {
    Setting = uint32_t(SetField(Setting, ByteField(1), Thermal->MailboxByte1));
    Setting = uint32_t(SetField(Setting, ByteField(2), Thermal->MailboxByte2));
    Setting = uint32_t(SetField(Setting, ByteField(3), Thermal->MailboxByte3));
  }
  if (Thermal->MailboxByte1 == 0 && Thermal->MailboxByte2 == 0 && Thermal->MailboxByte3 == 0) {
    if (Class == CPU_CLASS_306D0) Setting = 0x80000000;
    if (Class == CPU_CLASS_40670) Setting = 0xFF000000;
  }

  if (Class != CPU_CLASS_306C0 && Class != CPU_CLASS_40660) {
    // Only the unit's completion code stops us: a call that fails before the
    // unit answers leaves both at 0.
    uint32_t Current = 0;
    uint32_t Completion = 0;
    PcuMailboxRead(PCU_TRANSPORT_MCHBAR, PCU_CMD_READ_CLAMP_SETTING, &Current, &Completion);
    if (Completion != 0) return;
    if (Current != Setting) {
      PcuMailboxWrite(PCU_TRANSPORT_MCHBAR, PCU_CMD_WRITE_CLAMP_SETTING, Setting, &Completion);
      if (Completion != 0) return;
    }
  }

  UpdateMsrBit(MSR_PKG_POWER_LIMIT, PKG_PL1_CLAMP, true);
  uint32_t Mirror = 0;
  if (!MchBarRegister(MCHBAR_PKG_POWER_LIMIT_LOW, MchBarClampMirror, &Mirror)) return;
  OrMmio32(Mirror, 1u << PKG_PL1_CLAMP);
  RecordMchBarRegister(Mirror);
}

void ProgramPowerLimit3() {
  uint32_t Class = PowerSignatureClass();
  uint32_t Stepping = PowerStepping();
  bool Applies = (Class == CPU_CLASS_306C0 && Stepping >= 3) || (Class == CPU_CLASS_40650 && Stepping >= 1) ||
                 Class == CPU_CLASS_306D0;
  if (!Applies) return;
  const PmPowerLimitSettings* Limits = CoreTune().Config->PowerLimits;
  if (Limits->PowerLimit3 == 0 && Limits->PowerLimit3Time == 0 && Limits->PowerLimit3DutyCycle == 0) return;

  // At least one of the three is given, and each one given enables PL3.
  uint64_t Pl3 = SetBit(ReadMsr(MSR_PL3_CONTROL), PL3_ENABLE, true);
  if (Limits->PowerLimit3 != 0)
    Pl3 = SetField(Pl3, PL3_LIMIT, BoundPowerField(PolicyPowerToUnits(Limits->PowerLimit3)));
  if (Limits->PowerLimit3Time != 0)
    Pl3 = SetField(Pl3, PL3_TIME, LookupTimeWindow(Limits->PowerLimit3Time, Pl3TimeWindowTable));
  if (Limits->PowerLimit3DutyCycle != 0) {
    // A duty cycle wider than its 7-bit field saturates rather than wrapping to a small one.
    uint64_t Duty = Limits->PowerLimit3DutyCycle;
    Pl3 = SetField(Pl3, PL3_DUTY_CYCLE, Duty > FieldMax(PL3_DUTY_CYCLE) ? FieldMax(PL3_DUTY_CYCLE) : Duty);
  }
  Pl3 = SetBit(Pl3, PL3_LOCK, Limits->PowerLimit3Lock == 1);
  WriteMsr(MSR_PL3_CONTROL, Pl3);
}

// Written whole, lock bit included: a source that an earlier stage locked asks
// for a locked limit, which the lock step cannot undo afterwards.
void CopyDramPowerLimit() {
  uint32_t Source = 0;
  if (!MchBarRegister(MCHBAR_DRAM_POWER_LIMIT, MchBarDramPowerLimit, &Source)) return;
  WriteMsr(MSR_DRAM_POWER_LIMIT, ReadMmio64(Source));
}
