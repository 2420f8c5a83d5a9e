// Capability discovery: the processor globals, a custom ratio table copied
// from the policy, and PmFeatureFlags (first from the processor, then narrowed
// by the policy). Nothing here writes a processor register.
#include "coretune/coretune.h"
#include "coretune/registers.h"
#include "fwsupport/bits.h"
#include "fwsupport/hardware_access.h"
#include "fwsupport/support.h"

// Masks out the stepping, so all steppings of a model compare equal: EAX 0x306D4 gives 0x306D0,
// which ProcessorClass can match with a plain switch.
uint32_t CpuSignatureClass() {
  uint32_t Eax = 0;
  ReadCpuid(CPUID_VERSION_INFO, &Eax, nullptr, nullptr, nullptr);
  return Eax & CPUID_SIGNATURE_CLASS_MASK;
}

// A signature that is not listed falls into class 2. ProgramCStateControl only tests for class 0,
// where it programs six response time limits instead of three, so adding a signature to class 0
// also makes it touch the C8 to C10 registers.
unsigned ProcessorClass() {
  switch (CpuSignatureClass()) {
    case CPU_CLASS_306D0:
    case CPU_CLASS_40650:
      return 0;
    case CPU_CLASS_306C0:
    case CPU_CLASS_40660:
    case CPU_CLASS_40670:
      return 1;
    default:
      return 2;
  }
}

// CPUID leaf 4 reports each quantity as its value minus one, hence the added ones. For example 16
// ways, 1 partition, 64-byte lines and 8192 sets multiply to 8388608 bytes, which is returned as
// 8192.
static uint16_t ReadL3CacheSizeKb() {
  uint32_t Ebx = 0, Ecx = 0;
  ReadCpuidSubleaf(CPUID_CACHE_PARAMS, CPUID_CACHE_L3_SUBLEAF, nullptr, &Ebx, &Ecx, nullptr);
  uint32_t Ways = uint32_t(GetField(Ebx, CPUID4_EBX_WAYS)) + 1;
  uint32_t Partitions = uint32_t(GetField(Ebx, CPUID4_EBX_PARTITIONS)) + 1;
  uint32_t LineSize = uint32_t(GetField(Ebx, CPUID4_EBX_LINE_SIZE)) + 1;
  uint32_t Sets = (uint32_t(GetField(Ecx, CPUID4_ECX_SETS)) + 1) & 0xFFFF;
  // The product is taken as a signed 32-bit count of bytes, as the hardware
  // field widths allow it to wrap; the wrap is kept rather than saturated.
  int32_t Bytes = int32_t(Ways * Partitions * LineSize * Sets);
  return uint16_t(Bytes / 1024);
}

// Needs Policy and Config in the module state to be set already, because the last two assignments
// read through them.
void DiscoverProcessorGlobals() {
  CoreTuneState& S = CoreTune();
  S.HostBridgeDeviceId = ReadMmio16(PcieFunctionBase(0, 0, 0) + PCI_DEVICE_ID_OFFSET);
  S.L3CacheSizeKb = ReadL3CacheSizeKb();

  uint64_t PlatformInfo = ReadMsr(MSR_PLATFORM_INFO);
  S.MaxNonTurboRatio = uint16_t(GetField(PlatformInfo, PLATFORM_INFO_MAX_NON_TURBO));
  S.MinRatio = uint16_t(GetField(PlatformInfo, PLATFORM_INFO_MIN_RATIO));
  S.MaxTurboRatio = uint16_t(GetField(ReadMsr(MSR_TURBO_RATIO_LIMIT), TURBO_RATIO_LIMIT_BYTE(0)));
  S.TurboRatioLimitProgrammable = BitIsSet(PlatformInfo, PLATFORM_INFO_TURBO_PROGRAMMABLE) ? 1 : 0;
  S.TdpLimitProgrammable = BitIsSet(PlatformInfo, PLATFORM_INFO_TDP_PROGRAMMABLE) ? 1 : 0;

  // The unit field is an exponent: power values count in steps of 1/2^n watt, so an exponent of 3
  // gives 8 units per watt. This has to be known before the TDP can be turned into watts below.
  unsigned Exponent = unsigned(GetField(ReadMsr(MSR_RAPL_POWER_UNIT), RAPL_POWER_UNIT));
  S.PowerUnitsPerWatt = Exponent == 0 ? 1u : (1u << Exponent);

  uint64_t PowerInfo = ReadMsr(MSR_PKG_POWER_INFO);
  S.PackageTdp = uint16_t(GetField(PowerInfo, POWER_INFO_TDP));
  // Whole watts, rounded down: a raw TDP of 120 at 8 units per watt is 15, and 125 is 15 as well.
  S.PackageTdpWatts = uint16_t(S.PackageTdp / S.PowerUnitsPerWatt);
  S.PackageMaxPower = uint16_t(GetField(PowerInfo, POWER_INFO_MAX));
  S.PackageMinPower = uint16_t(GetField(PowerInfo, POWER_INFO_MIN));

  S.PolicyRevision = S.Policy->Revision;
  // The revision is tested first, so PowerValueUnit is not read from a policy older than revision
  // 6; such a policy gets divisor 1.
  S.PolicyPowerDivisor = (S.PolicyRevision >= 6 && S.Config->PowerValueUnit == 1) ? 8 : 1;
}

void CopyCustomRatios(PStateTable* Table) {
  PmCustomRatioTable* Custom = CoreTune().Config->CustomRatios;
  // The clamp is written back into the policy's own table, so later readers of Count see the
  // limited value too. It keeps the loop below within PStateMaxEntries.
  if (Custom->Count > PStateMaxEntries) Custom->Count = PStateMaxEntries;
  Table->Header.Signature = Custom->Signature;
  Table->Header.MaxRatio = Custom->MaxRatio;
  Table->Header.Count = Custom->Count;
  for (unsigned I = 0; I < Custom->Count; ++I) {
    // Only Index and Ratio are filled here; the other fields of an entry, and the entries from
    // Count on, keep what the caller had in them.
    Table->Entries[I].Index = I;
    Table->Entries[I].Ratio = Custom->Ratios[I];
  }
}

// Collects the flags in a local and stores them once at the end, replacing whatever PmFeatureFlags
// held. It must therefore run before ApplyPolicyMask, whose narrowing it would otherwise undo.
// Cpuid1Registers has to be filled beforehand.
void DetectFeatureFlags() {
  const uint32_t* Cpuid1 = CoreTune().Cpuid1Registers;  // EAX, EBX, ECX, EDX
  uint32_t Flags = 0;
  if (GetField(ReadMsr(MSR_CORE_THREAD_COUNT), CORE_THREAD_COUNT_THREADS) > 1) Flags |= PmfMultiThread;
  if (BitIsSet(Cpuid1[3], CPUID1_EDX_THERMAL_MONITOR)) Flags |= PmfThermalMonitor;
  if (BitIsSet(Cpuid1[2], CPUID1_ECX_ENHANCED_RATIO)) Flags |= PmfPStates;

  uint32_t Leaf1Ecx = 0, Leaf5Ecx = 0, Leaf5Edx = 0, Leaf6Eax = 0;
  ReadCpuid(CPUID_VERSION_INFO, nullptr, nullptr, &Leaf1Ecx, nullptr);
  ReadCpuid(CPUID_MONITOR_MWAIT, nullptr, nullptr, &Leaf5Ecx, &Leaf5Edx);
  ReadCpuid(CPUID_THERMAL_POWER, &Leaf6Eax, nullptr, nullptr, nullptr);

  if (BitIsSet(Leaf1Ecx, CPUID1_ECX_MONITOR) && BitIsSet(Leaf5Ecx, CPUID5_ECX_EXTENSIONS)) Flags |= PmfMwaitExtensions;

  // Leaf 5 EDX holds one 4-bit sub-state count per MWAIT C-state, and that numbering runs behind
  // the flag names: field 2 is C3, field 3 is C6, field 4 is C7. For EDX 0x11142120 the counts for
  // fields 1 to 7 are 2, 1, 2, 4, 1, 1, 1, which sets every C-state flag tested below.
  auto SubStates = [Leaf5Edx](unsigned N) { return unsigned(GetField(Leaf5Edx, CPUID5_EDX_SUB_STATES(N))); };
  unsigned C1 = SubStates(1);
  if (C1 >= 2)
    Flags |= PmfC1 | PmfC1E;
  else if (C1 == 1)
    Flags |= PmfC1;
  // C3 is reported only when C1 was found as well; the deeper states have no such condition.
  if (SubStates(2) >= 1 && (Flags & PmfC1) != 0) Flags |= PmfC3;
  unsigned C6 = SubStates(3);
  if (C6 >= 2)
    Flags |= PmfC6 | PmfC6Sub1;
  else if (C6 == 1)
    Flags |= PmfC6;
  // Each C7 sub-state count from 1 to 4 adds one more flag; other counts add none.
  unsigned C7 = SubStates(4);
  if (C7 >= 1 && C7 <= 4) {
    Flags |= PmfC7;
    if (C7 >= 2) Flags |= PmfC7Sub1;
    if (C7 >= 3) Flags |= PmfC7Sub2;
    if (C7 == 4) Flags |= PmfC7Sub3;
  }
  if (SubStates(5) >= 1) Flags |= PmfC8;
  if (SubStates(6) >= 1) Flags |= PmfC9;
  if (SubStates(7) >= 1) Flags |= PmfC10;

  if (BitIsSet(ReadMsr(MSR_PLATFORM_INFO), PLATFORM_INFO_CSTATE_CONFIG_BIT31)) Flags |= PmfCStateConfigBit31;
  if ((Flags & (PmfC8 | PmfC9 | PmfC10)) != 0) Flags |= PmfDeepCStates;
  // A processor whose turbo was switched off through bit 38 no longer reports
  // it in leaf 6, yet it still has turbo.
  if (BitIsSet(Leaf6Eax, CPUID6_EAX_TURBO) || BitIsSet(ReadMsr(IA32_MISC_ENABLE), MISC_ENABLE_TURBO_DISABLE))
    Flags |= PmfTurbo;
  // Set without asking the processor, as is PmfPowerCtlBit18 below; only the policy mask can take
  // these two away.
  Flags |= PmfTStates;
  if (BitIsSet(Leaf6Eax, CPUID6_EAX_FINE_CLOCK_MODULATION)) Flags |= PmfFineTStates;
  Flags |= PmfPowerCtlBit18;

  if (PmNvsArea* Nvs = NvsArea()) Nvs->PmFeatureFlags = Flags;
}

// Bits the policy can never switch off: MultiThread, MwaitExtensions and the unused 31:22.
constexpr uint32_t AlwaysKeptFlags = 0xFFC00A00;
static_assert(AlwaysKeptFlags == (0xFFC00000 | PmfMultiThread | PmfMwaitExtensions));

// PmFunctionEnables.Flags: which C7 states the policy allows.
constexpr BitField C7Mode{C7ModeShift + 2, C7ModeShift};

// Turns the policy's enables into the C-state flags that may stay. With EnableCStates off the
// result is 0 and the individual enables do not matter; with it on, C1 is allowed without an
// enable of its own.
static uint32_t CStateMask(uint32_t Flags) {
  if ((Flags & EnableCStates) == 0) return 0;
  uint32_t Mask = PmfC1;
  if (Flags & EnableC1E) Mask |= PmfC1E;
  if (Flags & EnableC3) Mask |= PmfC3;
  if (Flags & EnableC6) Mask |= PmfC6;
  if (Flags & EnableC6Sub1) Mask |= PmfC6Sub1;
  // Mode 1 allows plain C7, mode 2 adds sub-state 2, and other values allow neither.
  switch (GetField(Flags, C7Mode)) {
    case 1:
      Mask |= PmfC7;
      break;
    case 2:
      Mask |= PmfC7 | PmfC7Sub2;
      break;
    default:
      break;
  }
  // Independent of the mode above, so these bits can remain without PmfC7. ProgramCStateControl
  // looks at Sub1 only under PmfC7 and at Sub3 only under PmfC7Sub2.
  if (Flags & EnableC7SubStates) Mask |= PmfC7Sub1 | PmfC7Sub3;
  if (Flags & EnableC8) Mask |= PmfC8;
  if (Flags & EnableC9) Mask |= PmfC9;
  if (Flags & EnableC10) Mask |= PmfC10;
  if ((Mask & (PmfC8 | PmfC9 | PmfC10)) != 0) Mask |= PmfDeepCStates;
  return Mask;
}

// The mask is ANDed into the flags DetectFeatureFlags stored, so the policy can remove a feature
// but never add one the processor did not report.
void ApplyPolicyMask() {
  const PmFunctionEnables* Enables = CoreTune().Config->FunctionEnables;
  uint32_t Flags = Enables->Flags;
  uint16_t Thermal = CoreTune().Config->ThermalSettings->Flags;

  uint32_t Mask = AlwaysKeptFlags;
  if (Flags & EnablePStates) Mask |= PmfPStates;
  Mask |= CStateMask(Flags);
  if (Thermal & EnableThermalMonitor) Mask |= PmfThermalMonitor;
  if (Flags & EnableTurbo) Mask |= PmfTurbo;
  // One policy switch governs both flags, so fine steps cannot be turned off separately here.
  if (Thermal & EnableTStates) Mask |= PmfTStates | PmfFineTStates;
  if (Flags & EnablePowerCtlBit18) Mask |= PmfPowerCtlBit18;
  if (Enables->Flags2 & EnableCStateConfigBit31) Mask |= PmfCStateConfigBit31;

  if (PmNvsArea* Nvs = NvsArea()) Nvs->PmFeatureFlags &= Mask;
}
