// CoreTuneDxe operations, by the concern that implements them.
#pragma once

#include <stdint.h>

#include "coretune/module_state.h"
#include "interfaces/coretune/pm_policy.h"
#include "interfaces/framework/mp_services.h"
#include "interfaces/uefi/system_table.h"

// ---- Start-up (startup.cpp) ---------------------------------------------------------
extern "C" EFI_STATUS EFIAPI CoreTuneDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI GetRatioList(uint8_t** List);
EFI_STATUS EFIAPI CoreTuneUnload(EFI_HANDLE ImageHandle);

// ---- Capabilities (capabilities.cpp) ------------------------------------------------
void DiscoverProcessorGlobals();
void CopyCustomRatios(PStateTable* Table);
void DetectFeatureFlags();
void ApplyPolicyMask();
unsigned ProcessorClass();
uint32_t CpuSignatureClass();  // CPUID leaf 1 EAX AND 0x0FFF0FF0, read afresh

// ---- All processors and S3 boot script (all_processors.cpp, boot_script.cpp) ------
EFI_STATUS RunOnAllProcessors(FRAMEWORK_EFI_AP_PROCEDURE Procedure, void* Argument);
EFI_STATUS LocateBootScriptSave();
EFI_STATUS RecordIoWrite(uint32_t Table, uint32_t Width, uint64_t Port, uint64_t Count, const void* Values);
EFI_STATUS RecordMemWrite(uint32_t Table, uint32_t Width, uint64_t Address, uint64_t Count, const void* Values);
EFI_STATUS RecordMemPoll(uint32_t Table, uint32_t Width, uint64_t Address, const void* BitMask, const void* BitValue,
                         uint64_t Microseconds, uint64_t Polls);

// ---- MSR read-modify-write (msr_update.cpp) ----------------------------------------
void UpdateMsrBit(uint32_t Msr, unsigned Bit, bool On);

// ---- Registers at MCHBAR offsets (mchbar.cpp) ---------------------------------------
// The register's address; false when MCHBAR reads 0, and Step (an MchBarStep)
// is noted as skipped.
bool MchBarRegister(uint32_t Offset, uint32_t Step, uint32_t* Address);

// ---- PCU mailbox (pcu_mailbox.cpp, mailbox_settings.cpp) ---------------------------
EFI_STATUS WaitPcuMailboxReady(uint32_t Transport);
EFI_STATUS PcuMailboxWrite(uint32_t Transport, uint32_t Command, uint32_t Data, uint32_t* Status);
EFI_STATUS PcuMailboxRead(uint32_t Transport, uint32_t Command, uint32_t* Data, uint32_t* Status);
EFI_STATUS RecordPcuMailboxWrite(uint32_t Command, uint32_t Data);
EFI_STATUS ProgramCommand09Settings();
EFI_STATUS ProgramCommand27Setting(PmPolicyConfig* Config);

// ---- Config TDP levels and the P-state table (ctdp_levels.cpp, pstate_table.cpp) ---
// Kept out of line: merged into the entry, whose frame and registers are
// already full, the level configuration costs about 500 bytes more image.
[[gnu::noinline]] EFI_STATUS ConfigureCtdpLevels();
EFI_STATUS LoadPolicyCtdpLevels();
EFI_STATUS ReadCtdpLevelsFromProcessor();
EFI_STATUS ApplyBrandRatioRule();
uint8_t ClampRatio(uint8_t Ratio);
EFI_STATUS BuildPStateTable(PStateTable* Table, uint32_t MaxStates);
void BuildFallbackPStateTable(PStateTable* Table);
uint32_t StatePower(uint16_t Ratio);
void SetPStateEntry(PStateTable* Table, unsigned Slot, uint16_t Ratio);
EFI_STATUS AlignPStatesWithCtdp(PStateTable* Table);

// ---- P-state enabling (pstate_control.cpp) ------------------------------------------
EFI_STATUS SetupPStates();
void ProgramTurboRatioLimits();
void ProgramPowerCtlBit18();
void ConfigurePStateControl(PStateTable* Table);
void EFIAPI EnablePStateControlOnProcessor(void* Argument);
void ProgramPackagePowerControl();

// ---- ACPI tables (ssdt_install.cpp, ssdt_file.cpp, pss_patch.cpp, cpu_ssdt_patch.cpp, fadt.cpp) ----
EFI_STATUS LoadAcpiTables();
EFI_STATUS PatchPss(uint8_t* Table);
void PatchCpuSsdt(uint8_t* Table);
EFI_STATUS PatchFadt();
EFI_STATUS FindAcpiTable(uint32_t Signature, uint32_t VersionMask, void** Table, UINTN* Handle);
// Pool memory below 4 GiB, from pages when the pool lands above (Pages: how many,
// 0 for pool; memory_below_4gib.cpp).
EFI_STATUS AllocateBelow4GiB(EFI_MEMORY_TYPE Type, uint32_t Size, void** Buffer, uint32_t* Pages);

// ---- C-states and thermal control (cstates.cpp, thermal.cpp) -------------------------------
EFI_STATUS ProgramCStates();
void ProgramCStateControl(uint16_t IoBase);
void EFIAPI ConfigureCStatesOnProcessor(void* Argument);
EFI_STATUS ProgramPowerCtlBit30();
EFI_STATUS ProgramThermalControl();
void EFIAPI ConfigureThermalOnProcessor(void* Argument);
void ProgramPowerCtl();

// ---- Power limits and Config TDP (power_limits.cpp, ctdp_power.cpp; what both share in
// power_limit_helpers.h) --------------------------------------------------------------------
EFI_STATUS ProgramPowerLimits(bool CtdpAvailable);
void ProgramAdjustValue();
void ProgramPlainPowerLimits();
void ApplySkuPowerDefaults();
void ProgramConfigTdp();
void ProgramCtdpPowerLimits();
void ApplySkuTuningTable();
void SelectCtdpLevel(uint8_t Level);
void MirrorCtdpPowerLimits(uint8_t Level);
void ProgramPowerLimitClamp();
void ProgramPowerLimit3();
void CopyDramPowerLimit();

// ---- Boot ratio and locks (boot_ratio_locks.cpp) --------------------------------------------------
EFI_STATUS FinishPowerManagement();
void SyncBootRatio();
void EFIAPI SetBootRatio(void* Argument);
void LockPowerManagement();
void EFIAPI SetCStateConfigLock(void* Argument);
