// The P-state step: turbo ratio limits, power-control bit 18, the turbo switch,
// the P-state table and P-state control on every processor, and the package
// power-control register.
#include "coretune/coretune.h"
#include "coretune/registers.h"
#include "fwsupport/bits.h"
#include "fwsupport/hardware_access.h"
#include "fwsupport/support.h"
#include "interfaces/coretune/pm_nvs_area.h"
#include "interfaces/framework/boot_script_save.h"

namespace {

constexpr unsigned TurboRatioLimitBytes = 4;  // 1 to 4 active cores
constexpr uint64_t AllOverclockingBins = 7;   // the part's ratios are not limited by bins
constexpr uint16_t UnlimitedTurboRatio = 255;
constexpr uint32_t PackagePowerControlValue = 4;

// Limit k may not go below limit 0 (fewer active cores never run slower), and
// limits 1 to 3 may not go below the maximum non-turbo ratio.
bool TurboRatioLimitsConsistent(const uint8_t* Limits) {
  // Limit 0 needs no comparison with the non-turbo ratio of its own: it is at least limit 1, which
  // is at least that ratio. With a non-turbo ratio of 30, limits 38, 36, 36, 35 pass and 36, 38,
  // 36, 35 fail.
  for (unsigned K = 1; K < TurboRatioLimitBytes; ++K)
    if (Limits[0] < Limits[K] || Limits[K] < CoreTune().MaxNonTurboRatio) return false;
  return true;
}

}  // namespace

void ProgramTurboRatioLimits() {
  if (CoreTune().TurboRatioLimitProgrammable == 0) return;
  uint64_t Flex = ReadMsr(MSR_FLEX_RATIO);
  uint64_t Bins = GetField(Flex, FLEX_RATIO_OC_BINS);
  // A locked register ends the step before the policy or MaxTurboRatio is touched.
  if (BitIsSet(Flex, FLEX_RATIO_LOCK)) return;

  uint64_t Current = ReadMsr(MSR_TURBO_RATIO_LIMIT);
  uint32_t PartLimit[TurboRatioLimitBytes];
  // Summed in 32 bits so that a limit plus its bins cannot wrap at a byte: 36 with 4 bins allows
  // up to 40.
  for (unsigned K = 0; K < TurboRatioLimitBytes; ++K)
    PartLimit[K] = uint32_t(GetField(Current, TURBO_RATIO_LIMIT_BYTE(K))) + uint32_t(Bins);

  uint8_t* Policy = CoreTune().Config != nullptr ? CoreTune().Config->TurboRatioLimits : nullptr;
  // The clamp is written into the policy itself, so later readers of its ratio limits see the
  // reduced values.
  if (Policy != nullptr && Bins < AllOverclockingBins)
    for (unsigned K = 0; K < TurboRatioLimitBytes; ++K)
      if (Policy[K] > PartLimit[K]) Policy[K] = uint8_t(PartLimit[K]);

  CoreTune().MaxTurboRatio = uint16_t(PartLimit[0]);

  unsigned Cores = unsigned(GetField(ReadMsr(MSR_CORE_THREAD_COUNT), CORE_THREAD_COUNT_CORES));
  if (Policy != nullptr && TurboRatioLimitsConsistent(Policy)) {
    uint64_t Limits = Current;
    // Only bytes for cores that exist are replaced. With two cores, bytes 0 and 1 take the
    // policy's limits and bytes 2 and 3 keep what the register held.
    for (unsigned K = 0; K < TurboRatioLimitBytes && K < Cores; ++K)
      Limits = SetField(Limits, TURBO_RATIO_LIMIT_BYTE(K), Policy[K]);
    WriteMsr(MSR_TURBO_RATIO_LIMIT, Limits);
  }

  // Must follow the assignment from PartLimit above, which it overrides, and it holds even when
  // there is no policy.
  if (Bins == AllOverclockingBins) CoreTune().MaxTurboRatio = UnlimitedTurboRatio;
}

void ProgramPowerCtlBit18() {
  UpdateMsrBit(MSR_POWER_CTL, POWER_CTL_BIT18, (FeatureFlags() & PmfPowerCtlBit18) != 0);
}

// Runs as a callback on each processor because it changes that processor's own MSRs; Argument is
// not used.
void EFIAPI EnablePStateControlOnProcessor(void* Argument) {
  UpdateMsrBit(IA32_MISC_ENABLE, MISC_ENABLE_PSTATE_TRANSITIONS, true);
  if ((FeatureFlags() & PmfMultiThread) == 0) UpdateMsrBit(MSR_MISC_PWR_MGMT, MISC_PWR_MGMT_BIT0, true);
}

void ConfigurePStateControl(PStateTable* Table) {
  uint32_t Leaf6Eax;
  ReadCpuid(CPUID_THERMAL_POWER, &Leaf6Eax, nullptr, nullptr, nullptr);
  uint64_t Misc = ReadMsr(IA32_MISC_ENABLE);
  // With the turbo feature on, the disable bit is cleared whatever CPUID says. With it off, the
  // bit is set only where it is still clear and the processor reports turbo.
  if ((FeatureFlags() & PmfTurbo) != 0)
    WriteMsr(IA32_MISC_ENABLE, SetBit(Misc, MISC_ENABLE_TURBO_DISABLE, false));
  else if (!BitIsSet(Misc, MISC_ENABLE_TURBO_DISABLE) && BitIsSet(Leaf6Eax, CPUID6_EAX_TURBO))
    WriteMsr(IA32_MISC_ENABLE, SetBit(Misc, MISC_ENABLE_TURBO_DISABLE, true));

  // A table copied from the policy at start-up is used as it is.
  if (Table->Header.Count == 0 && EFI_ERROR(BuildPStateTable(Table, PStateMaxEntries))) {
    // The table must never stay empty, since its count becomes PStateCount, which sizes the _PSS
    // package.
    BuildFallbackPStateTable(Table);
    // Clears the turbo flag in the NVS area to go with the fallback table; without an NVS area
    // there is nothing to update.
    if (PmNvsArea* Nvs = NvsArea()) Nvs->PmFeatureFlags &= ~PmfTurbo;
  }
  RunOnAllProcessors(EnablePStateControlOnProcessor, nullptr);
}

void ProgramPackagePowerControl() {
  uint32_t Register = 0;
  if (!MchBarRegister(MCHBAR_PACKAGE_POWER_CONTROL, MchBarPackagePowerControl, &Register)) return;
  // Clears the field and then fills it with 4, leaving the register's other bits alone.
  AndOrMmio32(Register, ~uint32_t(FieldMask(PACKAGE_POWER_CONTROL_FIELD)),
              uint32_t(SetField(0, PACKAGE_POWER_CONTROL_FIELD, PackagePowerControlValue)));
  // Recorded after the update, with the register's own address as the data pointer, so resume
  // replays the merged value.
  RecordMemWrite(0, EfiBootScriptWidthUint32, Register, 1, reinterpret_cast<const void*>(uintptr_t(Register)));
}

EFI_STATUS SetupPStates() {
  ProgramTurboRatioLimits();
  ProgramPowerCtlBit18();
  uint32_t Flags = FeatureFlags();
  if ((Flags & PmfPStates) != 0) {
    ConfigurePStateControl(&CoreTune().PStates);
    // Copied only after ConfigurePStateControl, which may have just built the table.
    CoreTune().PStateCount = CoreTune().PStates.Header.Count;
  } else {
    uint64_t Misc = ReadMsr(IA32_MISC_ENABLE);
    Misc = SetBit(Misc, MISC_ENABLE_PSTATE_TRANSITIONS, false);
    // With P-states off, turbo is switched off too if its feature flag is set; otherwise the
    // disable bit stays as found.
    if ((Flags & PmfTurbo) != 0) Misc = SetBit(Misc, MISC_ENABLE_TURBO_DISABLE, true);
    WriteMsr(IA32_MISC_ENABLE, Misc);
  }
  ProgramPackagePowerControl();
  return EFI_SUCCESS;
}
