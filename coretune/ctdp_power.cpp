// Config TDP path of the power-limit step: package limits from the level
// table, per-SKU tuning, level selection and the MCHBAR mirror of the limits.
#include "coretune/coretune.h"
#include "coretune/power_limits.h"
#include "coretune/registers.h"
#include "fwsupport/bits.h"
#include "fwsupport/hardware_access.h"
#include "fwsupport/support.h"

namespace {

// Power fields in hundredths of a watt; 0 leaves the target alone.
struct SkuPowerTuning {
  uint16_t TdpKey;         // package TDP x 100
  uint16_t PcuMatchValue;  // 0: any part; else mailbox 0x80002A03 data bits 11:3
  uint16_t TunedPowerLimit1;
  uint16_t TunedPowerLimit2;
  uint16_t Level2PowerLimit1;
  uint16_t Level2PowerLimit2;
  uint16_t Level0PowerLimit1;
  uint16_t Level0PowerLimit2;
  uint16_t Level1PowerLimit1;
  uint16_t Level1PowerLimit2;
};

constexpr unsigned SkuTuningRecords = 4;

constexpr SkuPowerTuning SkuPowerTuning40650[SkuTuningRecords] = {
    {5700, 0, 6700, 8375, 0, 8375, 0, 8375, 0, 8375},
    {1500, 0, 2500, 2500, 0, 2500, 0, 2500, 0, 2500},
    {1150, 0, 0, 2500, 0, 2500, 0, 2500, 0, 2500},
    {2800, 40, 0, 3500, 0, 3500, 0, 3500, 0, 3500},
};

constexpr SkuPowerTuning SkuPowerTuning306D0[SkuTuningRecords] = {
    {1500, 0, 0, 2500, 0, 2500, 0, 2500, 0, 2500},
    {450, 0, 600, 1500, 0, 1500, 0, 1500, 0, 1500},
    {2800, 0, 0, 0, 0, 3500, 0, 3500, 0, 3500},
    {4700, 0, 0, 0, 0, 5875, 0, 5875, 0, 5875},
};

constexpr uint32_t PCU_READ_SKU_ID = 0x80002A03;
constexpr uint32_t PCU_TRANSPORT_MMIO = 1;

uint64_t HundredthsToUnits(uint32_t Hundredths) { return uint64_t(gCoreTune.PowerUnitsPerWatt) * Hundredths / 100; }

bool TuningRecordApplies(const SkuPowerTuning& Record, uint32_t Key) {
  if (Record.TdpKey != uint16_t(Key)) return false;
  if (Record.PcuMatchValue == 0) return true;
  // An unreadable or unset identity does not rule the record out.
  uint32_t Data = 0;
  uint32_t Completion = 0;
  EFI_STATUS Status = PcuMailboxRead(PCU_TRANSPORT_MMIO, PCU_READ_SKU_ID, &Data, &Completion);
  uint32_t Match = (Data >> 3) & 0x1FF;
  return EFI_ERROR(Status) || Match == 0 || Match == Record.PcuMatchValue;
}

// Bits 31:15 keep what the mirror and the MSR half have set; 14:0 take the level's limit.
void MirrorPowerLimit(uint32_t Offset, uint32_t MsrHalf, uint32_t Power) {
  uint32_t Address = ReadMchBar() + Offset;
  uint32_t Kept = (ReadMmio32(Address) | MsrHalf) & ~uint32_t(BitMask(PKG_PL1_HIGH, PKG_PL1_LOW));
  WriteMmio32(Address, uint32_t(SetBits(Kept, PKG_PL1_HIGH, PKG_PL1_LOW, BoundPowerField(Power))));
  RecordMchBarRegister(Address);
}

}  // namespace

void ProgramConfigTdp() {
  const PmPolicyConfig* Config = gCoreTune.Config;
  ProgramCtdpPowerLimits();
  if (Config->CtdpSettings->Mode == 0) ApplySkuTuningTable();
  // For level 2 the mirror takes the new limits before the level switches.
  if (Config->PowerLimits->CtdpBootLevel == 2) {
    MirrorCtdpPowerLimits(NvsArea()->CtdpBootLevel);
    SelectCtdpLevel(NvsArea()->CtdpBootLevel);
  } else {
    SelectCtdpLevel(NvsArea()->CtdpBootLevel);
    MirrorCtdpPowerLimits(NvsArea()->CtdpBootLevel);
  }
}

void ProgramCtdpPowerLimits() {
  const CoreTuneState& S = gCoreTune;
  const PmNvsArea* Nvs = NvsArea();
  uint64_t Limit = ReadMsr(MSR_PKG_POWER_LIMIT);

  uint32_t Pl1 = 0;
  uint32_t Pl2 = 0;
  if (S.PackageMaxPower != 0) {
    uint32_t Scaled = S.PackageMaxPower * 125u;
    Pl1 = S.PackageMaxPower;
    Pl2 = Scaled / 100 + (2 * (Scaled % 100) >= 100 ? 1 : 0);
  } else {
    for (unsigned I = 0; I < NvsCtdpLevelCount(); ++I) {
      if (Nvs->CtdpLevel[I].PowerLimit1 > Pl1) Pl1 = Nvs->CtdpLevel[I].PowerLimit1;
      if (Nvs->CtdpLevel[I].PowerLimit2 > Pl2) Pl2 = Nvs->CtdpLevel[I].PowerLimit2;
    }
  }

  const PmCtdpSettings* Ctdp = S.Config->CtdpSettings;
  uint32_t Window = Ctdp->Mode == 1 ? Ctdp->Level[0].PowerLimit1Time : DefaultPl1TimeWindow();

  Limit = SetBits(Limit, PKG_PL1_HIGH, PKG_PL1_LOW, BoundPowerField(Pl1));
  Limit = SetBits(Limit, PKG_PL1_TIME_HIGH, PKG_PL1_TIME_LOW, LookupTimeWindow(Window, Pl1TimeWindowTable));
  Limit = SetBits(Limit, PKG_PL2_HIGH, PKG_PL2_LOW, BoundPowerField(Pl2));
  Limit = SetBit(Limit, PKG_PL2_ENABLE, true);
  WriteMsr(MSR_PKG_POWER_LIMIT, Limit);
}

void ApplySkuTuningTable() {
  const CoreTuneState& S = gCoreTune;
  uint32_t Class = PowerSignatureClass();
  const SkuPowerTuning* Table = Class == CPU_CLASS_40650   ? SkuPowerTuning40650
                                : Class == CPU_CLASS_306D0 ? SkuPowerTuning306D0
                                                           : nullptr;
  if (Table == nullptr || S.PowerUnitsPerWatt == 0) return;

  uint32_t Key = 100u * S.PackageTdp / S.PowerUnitsPerWatt;
  const SkuPowerTuning* Record = nullptr;
  for (unsigned I = 0; I < SkuTuningRecords && Record == nullptr; ++I)
    if (TuningRecordApplies(Table[I], Key)) Record = &Table[I];
  if (Record == nullptr) return;

  uint64_t Limit = ReadMsr(MSR_PKG_POWER_LIMIT);
  if (Record->TunedPowerLimit1 != 0)
    Limit = SetBits(Limit, PKG_PL1_HIGH, PKG_PL1_LOW, BoundPowerField(HundredthsToUnits(Record->TunedPowerLimit1)));
  if (Record->TunedPowerLimit2 != 0)
    Limit = SetBits(Limit, PKG_PL2_HIGH, PKG_PL2_LOW, BoundPowerField(HundredthsToUnits(Record->TunedPowerLimit2)));
  WriteMsr(MSR_PKG_POWER_LIMIT, Limit);

  const uint16_t LevelPower[PmNvsCtdpLevelSlots][2] = {
      {Record->Level0PowerLimit1, Record->Level0PowerLimit2},
      {Record->Level1PowerLimit1, Record->Level1PowerLimit2},
      {Record->Level2PowerLimit1, Record->Level2PowerLimit2},
  };
  PmNvsArea* Nvs = NvsArea();
  for (unsigned N = 0; N < PmNvsCtdpLevelSlots; ++N) {
    if (LevelPower[N][0] != 0) Nvs->CtdpLevel[N].PowerLimit1 = uint16_t(BoundPowerField(HundredthsToUnits(LevelPower[N][0])));
    if (LevelPower[N][1] != 0) Nvs->CtdpLevel[N].PowerLimit2 = uint16_t(BoundPowerField(HundredthsToUnits(LevelPower[N][1])));
  }
}

void SelectCtdpLevel(uint8_t Level) {
  PmNvsArea* Nvs = NvsArea();
  if (Level == 0xFF || Level >= NvsCtdpLevelCount()) Level = 0;
  const PmNvsCtdpLevel& Entry = Nvs->CtdpLevel[Level];
  gCoreTune.CtdpBootRatio = uint16_t(Entry.TarRatio + 1);
  Nvs->PStateLimitIndex = Entry.PStateIndex;

  bool Lock = gCoreTune.Config->PowerLimits->CtdpLock == 1;
  // A locked register (bit 31 or anything above it set) is left as it is.
  uint64_t Control = ReadMsr(MSR_CONFIG_TDP_CONTROL);
  if (Control < 0x80000000) {
    Control = SetBits(Control, CTDP_CONTROL_LEVEL_HIGH, CTDP_CONTROL_LEVEL_LOW, Level & 3);
    Control = SetBits(Control, 30, 16, 0);
    Control = SetBit(Control, CTDP_CONTROL_LOCK, Lock);
    WriteMsr(MSR_CONFIG_TDP_CONTROL, Control);
  }
  uint64_t Activation = ReadMsr(MSR_TURBO_ACTIVATION_RATIO);
  if (Activation < 0x80000000) {
    Activation = SetBits(Activation, TURBO_ACTIVATION_RATIO_HIGH, TURBO_ACTIVATION_RATIO_LOW, Entry.TarRatio);
    Activation = SetBit(Activation, TURBO_ACTIVATION_LOCK, Lock);
    WriteMsr(MSR_TURBO_ACTIVATION_RATIO, Activation);
  }
}

void MirrorCtdpPowerLimits(uint8_t Level) {
  const PmNvsArea* Nvs = NvsArea();
  if (Level == 0xFF) {
    uint64_t Limit = ReadMsr(MSR_PKG_POWER_LIMIT);
    Limit = SetBits(Limit, PKG_PL1_HIGH, PKG_PL1_LOW, BoundPowerField(Nvs->CtdpLevel[0].PowerLimit1));
    Limit = SetBits(Limit, PKG_PL2_HIGH, PKG_PL2_LOW, BoundPowerField(Nvs->CtdpLevel[0].PowerLimit2));
    WriteMsr(MSR_PKG_POWER_LIMIT, Limit);
    return;
  }
  unsigned I = Level < NvsCtdpLevelCount() ? Level : 0;
  uint64_t Limit = ReadMsr(MSR_PKG_POWER_LIMIT);
  MirrorPowerLimit(MCHBAR_PKG_POWER_LIMIT_LOW, uint32_t(Limit), Nvs->CtdpLevel[I].PowerLimit1);
  MirrorPowerLimit(MCHBAR_PKG_POWER_LIMIT_HIGH, uint32_t(Limit >> 32), Nvs->CtdpLevel[I].PowerLimit2);
}
