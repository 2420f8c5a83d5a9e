// Steps over a general-protection fault raised by RDMSR or WRMSR, on the boot
// processor and on the application processors (they share the boot
// processor's interrupt table), and counts each register that faulted. Other
// faults end the run with a failure line.
#include "tools/uefi_harness/harness.h"

namespace {

constexpr EFI_GUID EFI_CPU_ARCH_PROTOCOL_GUID = {
    0x26BACCB1, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// The processor state the core's exception entry saves and restores.
struct EFI_SYSTEM_CONTEXT_X64 {
  uint64_t ExceptionData;
  uint8_t FxSaveState[512];
  uint64_t Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  uint64_t Cr0, Cr1, Cr2, Cr3, Cr4, Cr8;
  uint64_t Rflags;
  uint64_t Ldtr, Tr;
  uint64_t Gdtr[2], Idtr[2];
  uint64_t Rip;
  uint64_t Gs, Fs, Es, Ds, Cs, Ss;
  uint64_t Rdi, Rsi, Rbp, Rsp, Rbx, Rdx, Rcx, Rax;
  uint64_t R8, R9, R10, R11, R12, R13, R14, R15;
};
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Dr0) == 520);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rip) == 672);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rax) == 784);

typedef void(EFIAPI* EFI_CPU_INTERRUPT_HANDLER)(int64_t InterruptType, EFI_SYSTEM_CONTEXT_X64* Context);

struct EFI_CPU_ARCH_PROTOCOL {
  void* FlushDataCache;
  void* EnableInterrupt;
  void* DisableInterrupt;
  void* GetInterruptState;
  void* Init;
  EFI_STATUS(EFIAPI* RegisterInterruptHandler)
  (EFI_CPU_ARCH_PROTOCOL* This, int64_t InterruptType, EFI_CPU_INTERRUPT_HANDLER Handler);
};
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, RegisterInterruptHandler) == 40);

constexpr int64_t DivideErrorVector = 0;
constexpr int64_t InvalidOpcodeVector = 6;
constexpr int64_t GeneralProtectionVector = 13;
constexpr int64_t PageFaultVector = 14;

struct MsrFault {
  uint32_t Index;
  uint32_t Reads;
  uint32_t Writes;
};
constexpr unsigned MaxFaultingMsrs = 64;
MsrFault gFaults[MaxFaultingMsrs];
unsigned gFaultCount;

void Count(uint32_t Index, bool Write) {
  for (unsigned I = 0; I < gFaultCount; ++I)
    if (gFaults[I].Index == Index) {
      ++(Write ? gFaults[I].Writes : gFaults[I].Reads);
      return;
    }
  if (gFaultCount == MaxFaultingMsrs) return;
  gFaults[gFaultCount] = MsrFault{Index, Write ? 0u : 1u, Write ? 1u : 0u};
  ++gFaultCount;
}

// Any other fault is a real fault of the code under test: say so at once and
// stop the machine rather than let the core's dead loop run into the time limit.
[[noreturn]] void StopOnFault(int64_t Vector, const EFI_SYSTEM_CONTEXT_X64* Context) {
  Print("harness: exception ");
  PrintDec(uint64_t(Vector));
  Print(" at ");
  PrintHex(Context->Rip);
  Print(" (fault address ");
  PrintHex(Context->Cr2);
  PrintLine(")");
  Check("no unexpected exception", false);
  PrintSummary();
  gRT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  for (;;) __asm__ __volatile__("cli; hlt");
}

void EFIAPI OnGeneralProtection(int64_t Vector, EFI_SYSTEM_CONTEXT_X64* Context) {
  auto* Code = reinterpret_cast<const uint8_t*>(Context->Rip);
  if (Code[0] == 0x0F && (Code[1] == 0x32 || Code[1] == 0x30)) {
    bool Write = Code[1] == 0x30;
    Count(uint32_t(Context->Rcx), Write);
    if (!Write) Context->Rax = Context->Rdx = 0;
    Context->Rip += 2;
    return;
  }
  StopOnFault(Vector, Context);
}

void EFIAPI OnOtherFault(int64_t Vector, EFI_SYSTEM_CONTEXT_X64* Context) { StopOnFault(Vector, Context); }

}  // namespace

bool InstallMsrFaultHandler() {
  EFI_CPU_ARCH_PROTOCOL* Cpu = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&EFI_CPU_ARCH_PROTOCOL_GUID, nullptr, (void**)&Cpu))) return false;
  bool Registered = !EFI_ERROR(Cpu->RegisterInterruptHandler(Cpu, GeneralProtectionVector, OnGeneralProtection));
  const int64_t OtherVectors[] = {DivideErrorVector, InvalidOpcodeVector, PageFaultVector};
  for (int64_t Vector : OtherVectors)
    Registered = !EFI_ERROR(Cpu->RegisterInterruptHandler(Cpu, Vector, OnOtherFault)) && Registered;
  return Registered;
}

void ReportMsrFaults() {
  Print("harness: msr-faults ");
  PrintDec(gFaultCount);
  PrintLine(" registers");
  for (unsigned I = 0; I < gFaultCount; ++I) {
    Print("harness: msr-fault ");
    PrintHex(gFaults[I].Index);
    Print(" reads ");
    PrintDec(gFaults[I].Reads);
    Print(" writes ");
    PrintDec(gFaults[I].Writes);
    PrintLine("");
  }
}

SelfTest MsrFaultHandlerSelfTest() {
  // Local-APIC registers that do not exist as MSRs in the mode the firmware left
  // the APIC in (xAPIC: the whole x2APIC range; x2APIC: DFR and ICR high).
  const uint32_t Candidates[] = {0x80E, 0x831, 0x803};
  for (uint32_t Index : Candidates) {
    unsigned Before = gFaultCount;
    uint32_t Low = 0xDEADBEEF, High = 0x12345678;
    __asm__ __volatile__("rdmsr" : "+a"(Low), "+d"(High) : "c"(Index));
    if (gFaultCount == Before) continue;
    bool Stepped = gFaultCount == Before + 1 && gFaults[Before].Index == Index && Low == 0 && High == 0;
    gFaultCount = Before;
    Print("harness: RDMSR ");
    PrintHex(Index);
    PrintLine(Stepped ? " faulted and was stepped over" : " faulted and was mishandled");
    return Stepped ? SelfTest::Passed : SelfTest::Failed;
  }
  PrintLine("harness: no local-APIC register faulted; the MSR fault path is untried");
  return SelfTest::Untried;
}
