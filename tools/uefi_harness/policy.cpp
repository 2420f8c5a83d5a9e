// The policy records a board's platform code would publish: the power-management
// policy CoreTuneDxe consumes and the system-agent policy VideoTableDxe fills.
#include "interfaces/coretune/pm_policy.h"
#include "interfaces/videotable/system_agent_policy.h"
#include "tools/uefi_harness/harness.h"

namespace {

// A desktop board with every feature the drivers know switched on, so that as
// many steps as possible run against the real core.
PmFunctionEnables gEnables = {EnablePStates | EnableCStates | EnableC1E | EnableC3 | EnableC6 | (1u << C7ModeShift) |
                                  EnableC6Sub1 | EnableC7SubStates | EnableC1AutoDemotion | EnableC3AutoDemotion |
                                  EnableTurbo | EnablePowerLimit2 | EnableC1Undemotion | EnableC3Undemotion |
                                  EnablePkgCStateDemotion | EnablePkgCStateUndemotion | EnableZentrill,
                              0};
PmCustomRatioTable gCustomRatios = {};
PmPowerLimitSettings gPowerLimits = {.CtdpAcpiTable = 1};
uint8_t gTurboRatioLimits[4] = {0, 0, 0, 0};
uint8_t gLockSettings = LockCStateConfig | LockFlexRatio | LockPowerCtl;
PmCtdpSettings gCtdpSettings = {};
PmThermalSettings gThermalSettings = {
    PowerCtlBit0 | EnableTStates | ReportTempTargets | EnableThermalMonitor, {0, 0}, 0, 0, 0};

PmPolicyConfig gConfig = {
    .FunctionEnables = &gEnables,
    .CustomRatios = &gCustomRatios,
    .PowerLimits = &gPowerLimits,
    .ResumeSwSmiValue = 0xB0,
    .TurboRatioLimits = gTurboRatioLimits,
    .LockSettings = &gLockSettings,
    .CtdpSettings = &gCtdpSettings,
    .PackageCStateLimit = 0xFF,  // deepest supported
    .CStateLatencyUnit = {2, 2, 2, 2, 2, 2},
    .CStateLatency = {0x4E, 0x76, 0x94, 0x94, 0x94, 0x94},
    .ThermalSettings = &gThermalSettings,
};

PmPolicyProtocol gPolicy = {7, {}, &gConfig};

GraphicsConfig gGraphics = {};
SystemAgentPolicyProtocol gSystemAgent = {{}, &gGraphics};

}  // namespace

PmPolicyProtocol* HarnessPmPolicy() { return &gPolicy; }
GraphicsConfig* HarnessGraphicsConfig() { return &gGraphics; }

EFI_STATUS InstallPmPolicy() {
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallProtocolInterface(&Handle, &PM_POLICY_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gPolicy);
}

EFI_STATUS InstallSystemAgentPolicy() {
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallProtocolInterface(&Handle, &SYSTEM_AGENT_POLICY_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                       &gSystemAgent);
}
