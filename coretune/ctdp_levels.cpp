// Config TDP levels: taken from the policy when it carries custom levels, else
// from what the processor reports, into the three level slots of the PmNvsArea.
// Parts with neither may instead get one ratio bin below their minimum by the
// brand-string rule.
#include "coretune/coretune.h"
#include "coretune/power_units.h"
#include "coretune/registers.h"
#include "fwsupport/bits.h"
#include "fwsupport/hardware_access.h"
#include "fwsupport/support.h"

namespace {

// Level 0 comes from the nominal registers; the processor reports at most two more.
constexpr unsigned MaxExtraCtdpLevels = PmNvsCtdpLevelSlots - 1;

constexpr unsigned BrandStringLength = 48;

// The models that may run one ratio bin below their reported minimum when the
// policy's PL1 is below the package TDP: the brand string names the family and
// one of the models.
constexpr char BrandRatioFamily[] = "Vantrel";
constexpr char BrandRatioModels[][sizeof "8416Z"] = {"8416Z", "8418Z", "8031Z"};

void FillLevelFromMsr(PmNvsCtdpLevel* Level, uint64_t Msr, uint8_t Pl1TimeWindow, uint8_t Control) {
  uint16_t Power = uint16_t(GetField(Msr, CTDP_LEVEL_POWER));
  Level->PowerLimit1 = Power;
  Level->PowerLimit2 = uint16_t(Round125(Power));
  Level->PowerLimit1Time = Pl1TimeWindow;
  Level->TarRatio = uint8_t(GetField(Msr, CTDP_LEVEL_RATIO) - 1);
  Level->CtdpControl = Control;
}

bool BrandStringMatches() {
  // The three leaves give the string's bytes in order; the word after them ends it.
  uint32_t Words[BrandStringLength / 4 + 1] = {};
  for (uint32_t Leaf = 0; Leaf < 3; ++Leaf) {
    uint32_t* W = &Words[4 * Leaf];
    ReadCpuid(CPUID_BRAND_STRING1 + Leaf, &W[0], &W[1], &W[2], &W[3]);
  }
  const char* Brand = reinterpret_cast<const char*>(Words);

  if (FindSubstring(Brand, BrandRatioFamily) == nullptr) return false;
  for (const char* Model : BrandRatioModels)
    if (FindSubstring(Brand, Model) != nullptr) return true;
  return false;
}

}  // namespace

uint8_t ClampRatio(uint8_t Ratio) {
  if (Ratio > CoreTune().MaxTurboRatio)
    return uint8_t(CoreTune().MaxTurboRatio != 0 ? CoreTune().MaxTurboRatio : CoreTune().MaxNonTurboRatio);
  return Ratio > CoreTune().MinRatio ? Ratio : uint8_t(CoreTune().MinRatio);
}

EFI_STATUS LoadPolicyCtdpLevels() {
  PmCtdpSettings* Settings = CoreTune().Config != nullptr ? CoreTune().Config->CtdpSettings : nullptr;
  if (Settings == nullptr || Settings->Mode == 0) return EFI_UNSUPPORTED;

  // The PmNvsArea has three level slots; levels beyond them are not used, and the
  // boot level must name one of those that are.
  unsigned Count = Settings->LevelCount < PmNvsCtdpLevelSlots ? Settings->LevelCount : PmNvsCtdpLevelSlots;
  if (int(Settings->BootLevel) > int(Count) - 1) Settings->BootLevel = 0;
  if (Count == 0) return EFI_SUCCESS;

  PmNvsArea* Nvs = NvsArea();
  if (Nvs == nullptr) return EFI_UNSUPPORTED;
  Nvs->CtdpCustom = 1;
  Nvs->CtdpLevelCount = uint8_t(Count);
  Nvs->CtdpBootLevel = Settings->BootLevel;
  for (unsigned I = 0; I < Count; ++I) {
    PmCtdpLevelSetting& Level = Settings->Level[I];
    Level.PowerLimit1 = PolicyPowerToUnitsWithinPackage(Level.PowerLimit1);
    Level.PowerLimit2 = PolicyPowerToUnitsWithinPackage(Level.PowerLimit2);
    Level.TarRatio = uint8_t(ClampRatio(uint8_t(Level.TarRatio + 1)) - 1);
    PmNvsCtdpLevel& Out = Nvs->CtdpLevel[I];
    Out.PowerLimit1 = Level.PowerLimit1;
    Out.PowerLimit2 = Level.PowerLimit2;
    Out.PowerLimit1Time = Level.PowerLimit1Time;
    Out.TarRatio = Level.TarRatio;
    Out.CtdpControl = Level.CtdpControl;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReadCtdpLevelsFromProcessor() {
  unsigned Extra = unsigned(GetField(ReadMsr(MSR_PLATFORM_INFO), PLATFORM_INFO_CTDP_LEVELS));
  if (Extra == 0) return EFI_UNSUPPORTED;
  PmNvsArea* Nvs = NvsArea();
  if (Nvs == nullptr) return EFI_UNSUPPORTED;
  // The field's fourth value is not a level count the PmNvsArea can hold.
  if (Extra > MaxExtraCtdpLevels) Extra = MaxExtraCtdpLevels;

  Nvs->CtdpCustom = 0;
  Nvs->CtdpLevelCount = uint8_t(Extra + 1);
  PmPowerLimitSettings* Limits = CoreTune().Config != nullptr ? CoreTune().Config->PowerLimits : nullptr;
  Nvs->CtdpBootLevel = Limits != nullptr ? Limits->CtdpBootLevel : 0;

  PmNvsCtdpLevel& Nominal = Nvs->CtdpLevel[0];
  Nominal.PowerLimit1 = CoreTune().PackageTdp;
  Nominal.PowerLimit2 = uint16_t(Round125(CoreTune().PackageTdp));
  Nominal.PowerLimit1Time = HostBridgePl1TimeWindow();
  Nominal.TarRatio = uint8_t(GetField(ReadMsr(MSR_CONFIG_TDP_NOMINAL), CTDP_NOMINAL_RATIO) - 1);
  Nominal.CtdpControl = 0;

  uint64_t Level1 = ReadMsr(MSR_CONFIG_TDP_LEVEL1);
  bool Level1Reported = GetField(Level1, CTDP_LEVEL_RATIO) != 0;
  unsigned Next = 1;
  if (Level1Reported) {
    FillLevelFromMsr(&Nvs->CtdpLevel[1], Level1, Nominal.PowerLimit1Time, 1);
    Next = 2;
  }
  // A part without a level-1 ratio reports its other level in the level-2 register.
  if (Extra == 2 || !Level1Reported)
    FillLevelFromMsr(&Nvs->CtdpLevel[Next], ReadMsr(MSR_CONFIG_TDP_LEVEL2), Nominal.PowerLimit1Time, 2);
  return EFI_SUCCESS;
}

EFI_STATUS ApplyBrandRatioRule() {
  uint32_t MaxExtendedLeaf;
  ReadCpuid(CPUID_EXTENDED_MAX, &MaxExtendedLeaf, nullptr, nullptr, nullptr);
  if (MaxExtendedLeaf == 0) return EFI_UNSUPPORTED;
  bool Match = BrandStringMatches();

  PmPowerLimitSettings* Limits = CoreTune().Config != nullptr ? CoreTune().Config->PowerLimits : nullptr;
  if (Limits == nullptr || Limits->PowerLimit1 == 0) return EFI_SUCCESS;
  uint64_t Pl1 = PolicyPowerToUnits(Limits->PowerLimit1);
  // A minimum ratio of 0 has no bin below it.
  if (Pl1 < CoreTune().PackageTdp && CoreTune().PackageMinPower == 0 && Match && CoreTune().MinRatio != 0) {
    CoreTune().MinRatioLowered = 1;
    CoreTune().MinRatio = uint16_t(CoreTune().MinRatio - 1);
    uint64_t Activation = ReadMsr(MSR_TURBO_ACTIVATION_RATIO);
    Activation = SetField(Activation, TURBO_ACTIVATION_RATIO, CoreTune().MinRatio);
    WriteMsr(MSR_TURBO_ACTIVATION_RATIO, Activation);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ConfigureCtdpLevels() {
  PmNvsArea* Nvs = NvsArea();
  if (Nvs == nullptr) return EFI_UNSUPPORTED;
  if (EFI_ERROR(LoadPolicyCtdpLevels()) && EFI_ERROR(ReadCtdpLevelsFromProcessor())) {
    ApplyBrandRatioRule();
    return EFI_UNSUPPORTED;
  }
  // A level that runs at the minimum ratio pulls the minimum down to its turbo
  // activation ratio, so the table built later ends there.
  unsigned Count = Nvs->CtdpLevelCount < PmNvsCtdpLevelSlots ? Nvs->CtdpLevelCount : PmNvsCtdpLevelSlots;
  for (unsigned I = 0; I < Count; ++I)
    if (CoreTune().MinRatio == Nvs->CtdpLevel[I].TarRatio + 1) CoreTune().MinRatio = Nvs->CtdpLevel[I].TarRatio;
  return EFI_SUCCESS;
}
