// C-states: package C-state limit and demotion on every processor, C1E, the
// interrupt response time limits, the _CST figures in the PmNvsArea, and
// MSR_POWER_CTL bit 30.
#include "coretune/coretune.h"
#include "coretune/registers.h"
#include "fwsupport/bits.h"
#include "fwsupport/hardware_access.h"
#include "fwsupport/support.h"

namespace {

constexpr unsigned IrtlCount = 6;
// The index is shared: CStateLatency, CStateLatencyUnit, the Latency array and DeepCState's
// LatencyIndex use this same order, so 0 is C3 and 5 is C10. Reordering one means reordering all.
constexpr uint32_t IrtlMsrs[IrtlCount] = {MSR_PKGC3_IRTL, MSR_PKGC6_IRTL, MSR_PKGC7_IRTL,
                                          MSR_PKGC8_IRTL, MSR_PKGC9_IRTL, MSR_PKGC10_IRTL};
constexpr unsigned IrtlCountOtherClasses = 3;  // the package C8 to C10 limits only on class 0

// The I/O capture range starts this far into the ACPI I/O space.
constexpr BitField LPC_ACPI_BASE_ADDRESS{15, 2};
constexpr uint16_t IoCaptureOffset = 0x14;

// The deep-state MWAIT hints use these fixed I/O addresses and power figures.
struct DeepCState {
  uint32_t Flag;
  uint8_t MwaitHint;
  uint16_t IoAddress;
  uint16_t Power;
  uint8_t LatencyIndex;
};
// Deepest state first, because ProgramCStateControl stops at the first entry whose flag is set.
// The addresses fit a capture base of 0x414: C8 is 0x414 + 3 = 0x417, and CStateRange likewise
// returns 3 for C8.
constexpr DeepCState DeepCStates[] = {
    {PmfC10, 0x60, 0x419, 200, 5},
    {PmfC9, 0x50, 0x418, 200, 4},
    {PmfC8, 0x40, 0x417, 200, 3},
};

uint32_t Bounded(uint32_t Value, BitField Field) { return Value > FieldMax(Field) ? uint32_t(FieldMax(Field)) : Value; }

// Policy values wider than their register fields saturate to the field's
// largest value instead of spilling into the neighbouring fields.
uint32_t IrtlLimit(unsigned K) { return Bounded(CoreTune().Config->CStateLatency[K], IRTL_LIMIT); }
uint32_t IrtlUnit(unsigned K) { return Bounded(CoreTune().Config->CStateLatencyUnit[K], IRTL_UNIT); }

// Microseconds of the limit as programmed; 64-bit so that large units saturate
// at 0xFFFF rather than wrapping to a small latency.
uint16_t IrtlLatency(unsigned K) {
  // Each unit step multiplies the time by 32, hence the shift by 5 per step, and the result is in
  // nanoseconds before the division. A limit of 80 with unit 2 is 80 << 10 = 81920 ns, stored as
  // 81.
  uint64_t Microseconds = (uint64_t(IrtlLimit(K)) << (5 * IrtlUnit(K))) / 1000;
  return uint16_t(Microseconds > 0xFFFF ? 0xFFFF : Microseconds);
}

// Returns the package limit encoding for CST_CONFIG_LIMIT. Without Deepest the search starts at
// C6, so the answer is at most 3 even on a processor with C10.
unsigned DeepestPackageCState(uint32_t Flags, bool Deepest) {
  if (Deepest) {
    if (Flags & PmfC10) return 8;
    if (Flags & PmfC9) return 7;
    if (Flags & PmfC8) return 6;
    if (Flags & PmfC7Sub2) return 5;
    if (Flags & PmfC7) return 4;
  }
  if (Flags & PmfC6) return 3;
  if (Flags & PmfC3) return 2;
  if (Flags & PmfC1) return 1;
  return 0;
}

unsigned CStateRange(uint32_t Flags) {
  if (Flags & PmfC10) return 5;
  if (Flags & PmfC9) return 4;
  if (Flags & PmfC8) return 3;
  if (Flags & PmfC7) return 2;
  if (Flags & PmfC6) return 1;
  return 0;
}

}  // namespace

EFI_STATUS ProgramCStates() {
  uint16_t AcpiBase = ReadMmio16(PcieFunctionBase(0, 31, 0) + LPC_ACPI_BASE);
  // The mask drops the low two bits, which are not part of the address: a register value of 0x401
  // gives 0x400 and a capture base of 0x414.
  ProgramCStateControl(uint16_t((AcpiBase & FieldMask(LPC_ACPI_BASE_ADDRESS)) + IoCaptureOffset));
  return EFI_SUCCESS;
}

void ProgramCStateControl(uint16_t IoBase) {
  uint16_t Record = IoBase;
  // Record is a local passed by address; that works because RunOnAllProcessors starts the
  // application processors in blocking mode and returns only when they are done.
  RunOnAllProcessors(ConfigureCStatesOnProcessor, &Record);

  uint32_t Flags = FeatureFlags();
  bool CStates = (Flags & PmfCStateMask) != 0;
  // Done before the early return so that C1E is also switched off when no C-state is left.
  UpdateMsrBit(MSR_POWER_CTL, POWER_CTL_C1E, CStates && (Flags & PmfC1E) != 0);
  if (!CStates) return;

  unsigned Programmed = ProcessorClass() == 0 ? IrtlCount : IrtlCountOtherClasses;
  for (unsigned K = 0; K < Programmed; ++K) {
    uint64_t Irtl = ReadMsr(IrtlMsrs[K]);
    Irtl = SetField(Irtl, IRTL_LIMIT, IrtlLimit(K));
    Irtl = SetField(Irtl, IRTL_UNIT, IrtlUnit(K));
    Irtl = SetBit(Irtl, IRTL_VALID, true);
    WriteMsr(IrtlMsrs[K], Irtl);
  }

  // All six latencies are computed, even where only three registers were programmed, since the
  // deep states below take theirs from indexes 3 to 5.
  uint16_t Latency[IrtlCount];
  for (unsigned K = 0; K < IrtlCount; ++K) Latency[K] = IrtlLatency(K);

  PmNvsArea* Nvs = NvsArea();
  uint32_t Enables = CoreTune().Config->FunctionEnables->Flags;
  bool SubStates = (Enables & EnableC7SubStates) != 0;
  // In an MWAIT hint the high digit selects the C-state and the low digit its sub-state, so 0x20
  // is C6 and 0x21 its sub-state 1.
  Nvs->C3MwaitHint = 0x10;
  Nvs->C3Latency = Latency[0];
  bool C6Sub1 = (Enables & EnableC6Sub1) != 0 && (Flags & PmfC6Sub1) != 0;
  Nvs->C6MwaitHint = C6Sub1 ? 0x21 : 0x20;
  // The sub-state variant reports the C7 limit's latency and the plain one the C6 limit's; both C7
  // blocks below choose the same way.
  Nvs->C6Latency = C6Sub1 ? Latency[2] : Latency[1];
  if (Flags & PmfC7) {
    bool Sub1 = SubStates && (Flags & PmfC7Sub1) != 0;
    Nvs->C7MwaitHint = Sub1 ? 0x31 : 0x30;
    Nvs->C7Latency = Sub1 ? Latency[2] : Latency[1];
  }
  // Must follow the PmfC7 block: policy mode 2 allows both flags, and the hint written here then
  // replaces 0x30 or 0x31.
  if (Flags & PmfC7Sub2) {
    bool Sub3 = SubStates && (Flags & PmfC7Sub3) != 0;
    Nvs->C7MwaitHint = Sub3 ? 0x33 : 0x32;
    Nvs->C7Latency = Sub3 ? Latency[2] : Latency[1];
  }
  for (const DeepCState& Deep : DeepCStates) {
    if ((Flags & Deep.Flag) == 0) continue;
    Nvs->DeepCMwaitHint = Deep.MwaitHint;
    Nvs->DeepCIoAddress = Deep.IoAddress;
    Nvs->DeepCPower = Deep.Power;
    Nvs->DeepCLatency = Latency[Deep.LatencyIndex];
    break;
  }
}

// Runs on every processor with a pointer to the 16-bit capture base. It only reads shared state
// and writes registers of the processor it runs on.
void EFIAPI ConfigureCStatesOnProcessor(void* Argument) {
  uint32_t Flags = FeatureFlags();
  uint64_t Config = ReadMsr(MSR_PKG_CST_CONFIG_CONTROL);
  if ((Flags & PmfCStateMask) == 0) {
    WriteMsr(MSR_PKG_CST_CONFIG_CONTROL, SetField(Config, CST_CONFIG_LIMIT, 0));
    return;
  }

  const PmPolicyConfig* Policy = CoreTune().Config;
  uint32_t Limit = Policy->PackageCStateLimit;
  if (Limit != 0xFE) {  // 0xFE keeps the limit the hardware holds
    // 0xFF asks for the deepest state, values below 9 are taken as the encoding itself, and others
    // fall back to C6 at most. With C10 available, 0xFF writes 8, 5 writes 5 and 0x20 writes 3 if
    // C6 is present.
    uint32_t Field = DeepestPackageCState(Flags, Limit == 0xFF);
    if (int32_t(Limit) < 9) Field = Limit & 0xF;
    Config = SetField(Config, CST_CONFIG_LIMIT, Field);
  }
  Config = SetBit(Config, CST_CONFIG_IO_MWAIT_REDIRECTION, true);
  if (Flags & PmfCStateConfigBit31) Config = SetBit(Config, CST_CONFIG_BIT31, true);
  uint32_t Enables = Policy->FunctionEnables->Flags;
  // These six bits follow the policy in both directions, so a cleared enable also clears what the
  // register held; bit 31 above is only ever set.
  Config = SetBit(Config, CST_CONFIG_C3_AUTO_DEMOTION, (Enables & EnableC3AutoDemotion) != 0);
  Config = SetBit(Config, CST_CONFIG_C1_AUTO_DEMOTION, (Enables & EnableC1AutoDemotion) != 0);
  Config = SetBit(Config, CST_CONFIG_C3_UNDEMOTION, (Enables & EnableC3Undemotion) != 0);
  Config = SetBit(Config, CST_CONFIG_C1_UNDEMOTION, (Enables & EnableC1Undemotion) != 0);
  Config = SetBit(Config, CST_CONFIG_PKG_DEMOTION, (Enables & EnablePkgCStateDemotion) != 0);
  Config = SetBit(Config, CST_CONFIG_PKG_UNDEMOTION, (Enables & EnablePkgCStateUndemotion) != 0);
  // Has to happen before SetCStateConfigLock, which can set the lock bit in this same register.
  WriteMsr(MSR_PKG_CST_CONFIG_CONTROL, Config);

  UpdateMsrBit(IA32_MISC_ENABLE, MISC_ENABLE_MONITOR_MWAIT, true);

  // Redirection, enabled above, turns I/O reads in this range into MWAIT requests; the range value
  // tells how deep the captured addresses reach.
  uint64_t Capture = ReadMsr(MSR_PMG_IO_CAPTURE_BASE);
  Capture = SetField(Capture, IO_CAPTURE_RANGE, CStateRange(Flags));
  Capture = SetField(Capture, IO_CAPTURE_BASE, *static_cast<const uint16_t*>(Argument));
  WriteMsr(MSR_PMG_IO_CAPTURE_BASE, Capture);
}

EFI_STATUS ProgramPowerCtlBit30() {
  // The policy flag is a disable, so the sense is inverted: flag clear sets bit 30, flag set
  // clears it.
  bool Disable = (CoreTune().Config->FunctionEnables->Flags & DisablePowerCtlBit30) != 0;
  UpdateMsrBit(MSR_POWER_CTL, POWER_CTL_BIT30, !Disable);
  return EFI_SUCCESS;
}
