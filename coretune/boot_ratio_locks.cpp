// Closing step: the boot ratio on every processor, the S3 software-SMI byte,
// and the lock bits that freeze power management until the next reset.
#include "coretune/coretune.h"
#include "coretune/registers.h"
#include "fwsupport/bits.h"
#include "fwsupport/hardware_access.h"
#include "interfaces/coretune/pm_nvs_area.h"
#include "interfaces/coretune/pm_policy.h"
#include "interfaces/framework/boot_script_save.h"

EFI_STATUS FinishPowerManagement() {
  SyncBootRatio();
  // Only recorded: the resume path raises this SMI, not the boot.
  uint8_t SwSmi = CoreTune().Config->ResumeSwSmiValue;
  RecordIoWrite(EFI_ACPI_S3_RESUME_SCRIPT_TABLE, EfiBootScriptWidthUint8, SW_SMI_COMMAND_PORT, 1, &SwSmi);
  LockPowerManagement();
  return EFI_SUCCESS;
}

void SyncBootRatio() {
  if (!BitIsSet(CoreTune().Cpuid1Registers[2], CPUID1_ECX_ENHANCED_RATIO)) return;

  // Ratio requests only take effect while P-state transitions are enabled.
  bool WasOff = !BitIsSet(ReadMsr(IA32_MISC_ENABLE), MISC_ENABLE_PSTATE_TRANSITIONS);
  if (WasOff) UpdateMsrBit(IA32_MISC_ENABLE, MISC_ENABLE_PSTATE_TRANSITIONS, true);
  CoreTune().SavedTargetRatio = uint16_t(GetField(ReadMsr(IA32_PERF_CTL), PERF_CTL_TARGET_RATIO));
  RunOnAllProcessors(SetBootRatio, nullptr);
  if (WasOff) UpdateMsrBit(IA32_MISC_ENABLE, MISC_ENABLE_PSTATE_TRANSITIONS, false);
}

void EFIAPI SetBootRatio(void* Argument) {
  const CoreTuneState& S = CoreTune();
  uint32_t Ratio = S.SavedTargetRatio;
  if (S.CtdpBootRatio != 0) Ratio = (FeatureFlags() & PmfPStates) ? S.CtdpBootRatio - 1u : S.CtdpBootRatio;
  // A ratio beyond the 7-bit field saturates instead of wrapping to a low one.
  if (Ratio > FieldMax(PERF_CTL_TARGET_RATIO)) Ratio = uint32_t(FieldMax(PERF_CTL_TARGET_RATIO));
  WriteMsr(IA32_PERF_CTL, SetField(ReadMsr(IA32_PERF_CTL), PERF_CTL_TARGET_RATIO, Ratio));
}

void LockPowerManagement() {
  PmPolicyConfig* Config = CoreTune().Config;
  RunOnAllProcessors(SetCStateConfigLock, Config);
  bool PowerLimitLock = Config->PowerLimits->PowerLimitLock != 0;
  uint8_t Locks = *Config->LockSettings;
  UpdateMsrBit(MSR_PKG_POWER_LIMIT, PKG_POWER_LIMIT_LOCK, PowerLimitLock);
  UpdateMsrBit(MSR_FLEX_RATIO, FLEX_RATIO_LOCK, (Locks & LockFlexRatio) != 0);
  UpdateMsrBit(MSR_POWER_CTL, POWER_CTL_LOCK, (Locks & LockPowerCtl) != 0);
  UpdateMsrBit(MSR_DRAM_POWER_LIMIT, DRAM_POWER_LIMIT_LOCK, PowerLimitLock);
}

void EFIAPI SetCStateConfigLock(void* Argument) {
  const PmPolicyConfig* Config = static_cast<const PmPolicyConfig*>(Argument);
  bool Lock = Config == nullptr || (*Config->LockSettings & LockCStateConfig) != 0;
  UpdateMsrBit(MSR_PKG_CST_CONFIG_CONTROL, CST_CONFIG_LOCK, Lock);
}
