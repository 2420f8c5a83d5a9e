// Module state of CoreTuneDxe: the processor globals, the located interfaces,
// the SSDT buffers and the P-state storage. Zero at image load.
#pragma once

#include <stdint.h>

#include "interfaces/coretune/pm_nvs_area.h"
#include "interfaces/coretune/pm_policy.h"
#include "interfaces/framework/acpi_support.h"
#include "interfaces/framework/boot_script_save.h"
#include "interfaces/framework/mp_services.h"
#include "interfaces/uefi/acpi_table.h"

struct PStateHeader {
  uint32_t Signature;
  uint16_t MaxRatio;  // lies where an entry's Ratio lies (read as slot 0's ratio)
  uint16_t Count;     // valid entries; 0 = not built yet
};

struct PStateEntry {
  uint32_t Index;
  uint16_t Ratio;
  uint32_t Power;  // milliwatts
};

constexpr unsigned PStateMaxEntries = 16;

// A header followed by 16 entries: 17 slots, slot 0 the header, slot k entry k - 1.
struct PStateTable {
  PStateHeader Header;
  PStateEntry Entries[PStateMaxEntries];
};

// The nine processor SSDTs, by OEM table ID.
enum SsdtId : unsigned {
  SsdtCpuSsdt,
  SsdtCpu0Ist,
  SsdtCpu0Cst,
  SsdtApIst,
  SsdtApCst,
  SsdtCpu0Tst,
  SsdtApTst,
  SsdtZentrill,
  SsdtCtdpB,
  SsdtCount
};

// Steps that reach registers at MCHBAR offsets, as bits of MchBarSkipped.
enum MchBarStep : uint32_t {
  MchBarPcuMailbox = 1u << 0,           // the mailbox on its memory-mapped transport, and its S3 records
  MchBarPackagePowerControl = 1u << 1,  // + 0x5418 in the P-state step
  MchBarCtdpMirror = 1u << 2,           // + 0x59A0/0x59A4 from the Config TDP level
  MchBarClampMirror = 1u << 3,          // + 0x59A0 bit 16 in the clamp step
  MchBarDramPowerLimit = 1u << 4,       // + 0x58E0 copied into MSR 0x618
};

// How the FADT with the driver's C3 latency reached the platform.
enum FadtRoute : uint8_t {
  FadtNotPatched,         // PatchFadt did not run, or found no FADT to patch
  FadtInstalled,          // InstallAcpiTable took it
  FadtReplacedBySupport,  // the core refused it; SetAcpiTable and PublishTables replaced the platform's
  FadtRefused,            // neither way worked; FadtStatus says why
};

// Fields in the order the code reaches them most: CoreTune() keeps the base in
// a register, and a field within its first 128 bytes takes a one-byte offset
// in each instruction instead of four.
struct CoreTuneState {
  // Processor globals.
  uint16_t MaxNonTurboRatio;
  uint16_t MinRatio;
  uint16_t MaxTurboRatio;
  uint8_t TurboRatioLimitProgrammable;
  uint8_t TdpLimitProgrammable;
  // Widened from a byte: MSR 0x606 bits 3:0 of 8 or more give 256 units/W and more.
  uint32_t PowerUnitsPerWatt;
  uint16_t PackageTdp;
  uint16_t PackageTdpWatts;
  uint16_t PackageMinPower;
  uint16_t PackageMaxPower;
  uint16_t PolicyPowerDivisor;
  uint16_t HostBridgeDeviceId;
  uint16_t L3CacheSizeKb;
  uint8_t PolicyRevision;

  // What the steps found and chose.
  uint8_t MinRatioLowered;
  uint16_t PStateCount;
  uint16_t SavedTargetRatio;
  uint16_t CtdpBootRatio;
  uint8_t FadtRoute;       // a FadtRoute
  uint32_t MchBarSkipped;  // MchBarStep bits of the steps skipped because MCHBAR was absent (0 or not enabled)
  EFI_STATUS FadtStatus;   // what PatchFadt returned

  // Located interfaces (null when absent).
  PmPolicyProtocol* Policy;
  PmPolicyConfig* Config;
  PmNvsAreaProtocol* NvsProtocol;  // its own, located again in the capability step
  FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* MpServices;
  EFI_BOOT_SCRIPT_SAVE_PROTOCOL* BootScriptSave;
  EFI_ACPI_SUPPORT_PROTOCOL* AcpiSupport;
  EFI_ACPI_TABLE_PROTOCOL* AcpiTable;

  PStateTable PStates;

  uint32_t Cpuid1Registers[4];  // EAX, EBX, ECX, EDX of CPUID leaf 1

  EFI_HANDLE PStateInfoHandle;

  // SSDT buffers (null until read, and again once released).
  uint8_t* Ssdt[SsdtCount];
  // Where each table lay when the ACPI step last held it and its Length then;
  // the "SSDT" package of CpuSsdt receives these.
  uint64_t SsdtAddress[SsdtCount];
  uint32_t SsdtLength[SsdtCount];
  // Pages of a reserved-memory copy that had to come from AllocatePages (0: pool).
  uint32_t SsdtCopyPages[SsdtCount];

  uint8_t PStateRatioList[1 + PStateMaxEntries];  // count byte, then ratios
};

extern CoreTuneState gCoreTune;

// The module state, for the driver's own code. The empty asm hides where the
// pointer came from, so the compiler keeps it in a register and reaches each
// field with a short base-plus-offset operand instead of a full RIP-relative
// address per access: about 240 bytes less image on its own.
inline CoreTuneState& CoreTune() {
  CoreTuneState* State = &gCoreTune;
  __asm__("" : "+r"(State));
  return *State;
}

// The PmNvsArea, or null before it is allocated.
inline PmNvsArea* NvsArea() { return CoreTune().NvsProtocol != nullptr ? CoreTune().NvsProtocol->Area : nullptr; }

// PmFeatureFlags, or 0 before the area is allocated.
inline uint32_t FeatureFlags() {
  const PmNvsArea* Nvs = NvsArea();
  return Nvs != nullptr ? Nvs->PmFeatureFlags : 0;
}
