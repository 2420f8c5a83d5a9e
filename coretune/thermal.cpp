// Thermal control: automatic thermal control and thermal interrupts on every
// processor, the temperature figures for the ASL code, and MSR_POWER_CTL's
// thermal-policy bits.
#include "coretune/coretune.h"
#include "coretune/registers.h"
#include "fwsupport/bits.h"
#include "fwsupport/hardware_access.h"

// Applies the thermal policy from the shared configuration in three steps. The per-processor MSR
// bits go through RunOnAllProcessors, the temperature figures are stored in the NVS area only when
// the policy asks for them, and ProgramPowerCtl then updates MSR_POWER_CTL from the calling
// processor. No step reports a failure, so the result is EFI_SUCCESS throughout.
EFI_STATUS ProgramThermalControl() {
  PmPolicyConfig* Config = CoreTune().Config;
  RunOnAllProcessors(ConfigureThermalOnProcessor, Config);

  if (Config->ThermalSettings->Flags & ReportTempTargets) {
    uint64_t Target = ReadMsr(MSR_TEMPERATURE_TARGET);
    uint8_t Temperature = uint8_t(GetField(Target, TEMPERATURE_TARGET));
    uint8_t Offset = uint8_t(GetField(Target, TEMPERATURE_OFFSET));
    PmNvsArea* Nvs = NvsArea();
    // A target of 100 with an offset of 10 gives 105, 90 and 108; each result is cut to eight
    // bits.
    Nvs->TempTargetPlus5 = uint8_t(Temperature + 5);
    Nvs->TempTargetMinusOffset = uint8_t(Temperature - Offset);
    Nvs->TempTargetPlus8 = uint8_t(Nvs->TempTargetPlus5 + 3);
  }

  ProgramPowerCtl();
  return EFI_SUCCESS;
}

void EFIAPI ConfigureThermalOnProcessor(void* Argument) {
  const PmPolicyConfig* Config = static_cast<const PmPolicyConfig*>(Argument);
  bool Monitor = (Config->ThermalSettings->Flags & EnableThermalMonitor) != 0;
  UpdateMsrBit(IA32_MISC_ENABLE, MISC_ENABLE_AUTO_THERMAL_CONTROL, Monitor);
  UpdateMsrBit(MSR_MISC_PWR_MGMT, MISC_PWR_MGMT_BIT22, true);
  UpdateMsrBit(IA32_THERM_INTERRUPT, THERM_INTERRUPT_BIT4, true);
}

void ProgramPowerCtl() {
  uint64_t PowerCtl = ReadMsr(MSR_POWER_CTL);
  // Without this feature flag the register is read but never written.
  if ((FeatureFlags() & PmfThermalMonitor) == 0) return;

  uint16_t Thermal = CoreTune().Config->ThermalSettings->Flags;
  PowerCtl = SetBit(PowerCtl, POWER_CTL_BIT24, (Thermal & PowerCtlBit24) != 0);
  // Once the lock bit is set, bits 0, 21 and 22 are frozen.
  if (!BitIsSet(PowerCtl, POWER_CTL_LOCK)) {
    bool Bit0 = (Thermal & PowerCtlBit0) != 0;
    PowerCtl = SetBit(PowerCtl, POWER_CTL_BIT0, Bit0);
    // Bit 21 follows the policy only when bit 0 is being set; otherwise it keeps the value just
    // read.
    if (Bit0) PowerCtl = SetBit(PowerCtl, POWER_CTL_BIT21, (Thermal & PowerCtlBit21) != 0);
    PowerCtl = SetBit(PowerCtl, POWER_CTL_BIT22, (Thermal & PowerCtlBit22) != 0);
  }
  WriteMsr(MSR_POWER_CTL, PowerCtl);
}
