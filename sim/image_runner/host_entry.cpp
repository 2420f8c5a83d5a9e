#include "sim/image_runner/host_entry.h"

#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cstdlib>

#include "sim/core/core.h"
#include "sim/image_runner/cpu_emulator.h"

namespace sim {
namespace {

// Image code ranges, read by the fault handler: appended only, never moved.
constexpr unsigned kMaxRanges = 64;
struct Range {
  uint64_t Begin, End;
};
Range gRanges[kMaxRanges];
std::atomic<unsigned> gRangeCount{0};

// The image function the last redirected call was for; the stub's C++ half takes it
// before anything can make another such call.
volatile uint64_t gTarget = 0;
struct sigaction gPrevious;

bool InImage(uint64_t Address) {
  unsigned Count = gRangeCount.load(std::memory_order_acquire);
  for (unsigned I = 0; I < Count; ++I)
    if (Address >= gRanges[I].Begin && Address < gRanges[I].End) return true;
  return false;
}

}  // namespace
}  // namespace sim

extern "C" void FwImageCallStub();

// Called by the stub with the caller's four register arguments and the address of
// its stack arguments (the caller's stack pointer + 0x28).
extern "C" uint64_t FwEnterImage(uint64_t Rcx, uint64_t Rdx, uint64_t R8, uint64_t R9, const uint64_t* StackArgs) {
  uint64_t Target = sim::gTarget;
  const uint64_t Registers[4] = {Rcx, Rdx, R8, R9};
  return sim::CpuEmulator::Get().Call(Target, Registers, StackArgs, reinterpret_cast<uint64_t>(StackArgs) - 0x28);
}

// Entered as the image function would have been: a Microsoft x64 callee. It keeps
// what that convention has the callee keep and the System V one does not (RDI,
// RSI, XMM6-XMM15), and describes its frame so that an exception (a reset that
// ends the boot) unwinds through it to the host caller.
asm(R"(
  .text
  .globl FwImageCallStub
  .type FwImageCallStub, @function
FwImageCallStub:
  .cfi_startproc
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  pushq %rdi
  .cfi_offset %rdi, -24
  pushq %rsi
  .cfi_offset %rsi, -32
  subq $160, %rsp
  movdqu %xmm6, 0(%rsp)
  movdqu %xmm7, 16(%rsp)
  movdqu %xmm8, 32(%rsp)
  movdqu %xmm9, 48(%rsp)
  movdqu %xmm10, 64(%rsp)
  movdqu %xmm11, 80(%rsp)
  movdqu %xmm12, 96(%rsp)
  movdqu %xmm13, 112(%rsp)
  movdqu %xmm14, 128(%rsp)
  movdqu %xmm15, 144(%rsp)
  movq %rcx, %rdi
  movq %rdx, %rsi
  movq %r8, %rdx
  movq %r9, %rcx
  leaq 48(%rbp), %r8
  call FwEnterImage
  movdqu 0(%rsp), %xmm6
  movdqu 16(%rsp), %xmm7
  movdqu 32(%rsp), %xmm8
  movdqu 48(%rsp), %xmm9
  movdqu 64(%rsp), %xmm10
  movdqu 80(%rsp), %xmm11
  movdqu 96(%rsp), %xmm12
  movdqu 112(%rsp), %xmm13
  movdqu 128(%rsp), %xmm14
  movdqu 144(%rsp), %xmm15
  leaq -16(%rbp), %rsp
  popq %rsi
  popq %rdi
  popq %rbp
  .cfi_def_cfa %rsp, 8
  ret
  .cfi_endproc
  .size FwImageCallStub, .-FwImageCallStub
)");

namespace sim {
namespace {

void OnFault(int Signal, siginfo_t* Info, void* Context) {
  auto* C = static_cast<ucontext_t*>(Context);
  auto Rip = static_cast<uint64_t>(C->uc_mcontext.gregs[REG_RIP]);
  // An instruction fetch from an image's page: a host call into the image.
  if (Info->si_code == SEGV_ACCERR && reinterpret_cast<uint64_t>(Info->si_addr) == Rip && InImage(Rip)) {
    gTarget = Rip;
    C->uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(&FwImageCallStub);
    return;
  }
  if (gPrevious.sa_flags & SA_SIGINFO) {
    if (gPrevious.sa_sigaction != nullptr) return gPrevious.sa_sigaction(Signal, Info, Context);
  } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    return gPrevious.sa_handler(Signal);
  }
  // The default action: returning re-runs the faulting instruction, which now kills the process.
  signal(Signal, SIG_DFL);
}

}  // namespace

namespace {

// MP procedures run once per processor: straight into the emulator, without the fault.
void CallProcedureInImage(void(EFIAPI* Procedure)(void*), void* Argument) {
  auto Target = reinterpret_cast<uint64_t>(Procedure);
  if (!InImage(Target)) return Procedure(Argument);
  const uint64_t Registers[4] = {reinterpret_cast<uint64_t>(Argument), 0, 0, 0};
  const uint64_t NoStackArguments[CpuEmulator::kMaxArguments - 4] = {};
  CpuEmulator::Get().Call(Target, Registers, NoStackArguments, reinterpret_cast<uint64_t>(__builtin_frame_address(0)));
}

}  // namespace

void InstallHostEntry() {
  static bool Installed = [] {
    SetProcedureCaller(CallProcedureInImage);
    struct sigaction Action = {};
    Action.sa_sigaction = OnFault;
    Action.sa_flags = SA_SIGINFO;
    sigemptyset(&Action.sa_mask);
    sigaction(SIGSEGV, &Action, &gPrevious);
    return true;
  }();
  (void)Installed;
}

void RegisterImageRange(uint64_t Begin, uint64_t End) {
  unsigned Count = gRangeCount.load();
  if (Count == kMaxRanges) std::abort();  // never: one range per image file of the process
  gRanges[Count] = {Begin, End};
  gRangeCount.store(Count + 1, std::memory_order_release);
}

}  // namespace sim
