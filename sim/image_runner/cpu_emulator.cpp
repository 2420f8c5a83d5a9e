/*
 * Runs x86-64 UEFI images on the Unicorn engine inside the host process. Images, stack and pool
 * arena are mapped at their own host addresses, so a pointer means the same on both sides. Call
 * builds a Microsoft x64 entry frame and Run drives the engine until the image returns to a
 * sentinel address; a fetch from a published host function stops the engine, CallHost makes the
 * call, and Run resumes. Hooks pass hardware accesses to the active board and leave faults in
 * Pending and foreign exceptions in Deferred, which Run throws after the engine has stopped.
 */
#include "sim/image_runner/cpu_emulator.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "interfaces/uefi/base.h"
#include "sim/board/board.h"
#include "sim/board/spi_flash.h"
#include "sim/core/core.h"
#include "sim/image_runner/host_entry.h"
#include "sim/image_runner/pe_image.h"
#include "sim/image_runner/store_check.h"

namespace sim {

namespace {

constexpr uint64_t kPage = 0x1000;
// An unmapped access below this goes to the board as MMIO; from here up it is a fault.
constexpr uint64_t k4GiB = 0x100000000ull;
constexpr uint64_t kRflagsIf = 1u << 9;
constexpr uint64_t kStackGuard = 0x100000;  // below the stack: an access there is an overflow
constexpr uint64_t kFrameSlack = 0x100;     // kept free above the entry frame

uint64_t PageOf(uint64_t Address) { return Address & ~(kPage - 1); }

// Memory below 4 GiB, reserved for the process; PROT_NONE until committed.
uint8_t* Reserve(uint64_t Size, int Protection) {
  // MAP_32BIT keeps the address low enough for 32-bit pointers, and MAP_NORESERVE lets the guard
  // cost address space but no memory.
  void* P = mmap(nullptr, Size, Protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE, -1, 0);
  if (P == MAP_FAILED) throw std::runtime_error("image runner: no memory below 4 GiB");
  return static_cast<uint8_t*>(P);
}

// A fault of the running image.
struct ImageFault {
  std::string What;
};

// The vector is the index. The empty slot 9 and vectors past 14 give the plain word "exception".
const char* ExceptionName(uint32_t Vector) {
  static const char* const kNames[] = {"#DE divide error", "#DB", "NMI", "#BP breakpoint", "#OF", "#BR",
                                       "#UD invalid opcode", "#NM", "#DF double fault", "", "#TS", "#NP",
                                       "#SS stack fault", "#GP general protection", "#PF page fault"};
  return Vector < sizeof kNames / sizeof *kNames && kNames[Vector][0] != 0 ? kNames[Vector] : "exception";
}

}  // namespace

struct CpuEmulator::Impl {
  CpuEmulator& Owner;
  uc_engine* Uc = nullptr;
  uint8_t* Stack = nullptr;  // [Stack, Stack + kStackSize), the guard below it
  uint8_t* Reserved = nullptr;  // one page: the IDT; the next: the return sentinel
  // Neither page is mapped in the engine, so touching the IDT or returning to the sentinel stops
  // it in a way that can be recognised.
  uint64_t Idt = 0, Sentinel = 0;
  // Top of the stack of the thread that ran Open. If it could not be found it stays 0, and
  // HostCallerFrame then accepts nothing.
  uint64_t HostStackTop = 0;
  // Held by pointer so that the references PlaceImage returns and those in Levels survive growth
  // of the vector.
  std::vector<std::unique_ptr<EmulatedCode>> Codes;

  // A call into an image under way.
  struct Level {
    EmulatedCode* Code;
    // The host stack from here up to HostStackTop is open to the image, so that it can follow
    // pointers to its callers' locals.
    uint64_t HostSp;
    uc_context* Saved;  // the engine's registers of the level it interrupted
  };
  std::vector<Level> Levels;
  std::vector<uc_context*> Contexts;  // by depth, reused
  // True while uc_emu_start runs and false during CallHost, which is why a host service may call
  // back into an image but a hook may not.
  bool InEngine = false;
  // Basic blocks run since the last entry or host call, compared with BlockBudget to end an
  // endless loop.
  uint64_t Blocks = 0;
  std::optional<std::string> Pending;  // a fault a hook noticed
  std::exception_ptr Deferred;         // what a hook's host code threw

  std::set<uint64_t> DynamicPages;  // pages served access by access
  // The flash window as the engine sees it, page by page, taken from the board.
  struct {
    const Board* Owner = nullptr;
    // The part's write-command count when the first of Pages was shown; a different count now
    // means the copy is stale.
    uint64_t Commands = 0;
    uint8_t* Copy = nullptr;
    uint64_t CopySize = 0;
    std::vector<uint64_t> Pages;
  } Flash;
  // Cache of the non-zero words found in the exposed records, rebuilt by Callable on a miss.
  std::unordered_set<uint64_t> Callables;

  explicit Impl(CpuEmulator& O) : Owner(O) {}

  // ---- Set-up ------------------------------------------------------------------------------
  void Open() {
    if (uc_open(UC_ARCH_X86, UC_MODE_64, &Uc) != UC_ERR_OK) throw std::runtime_error("image runner: no x86-64 engine");
    PoolArenaRange Arena = PoolArena();
    Check(uc_mem_map_ptr(Uc, Arena.Base, Arena.Size, UC_PROT_READ | UC_PROT_WRITE, reinterpret_cast<void*>(Arena.Base)),
          "map the pool arena");
    uint8_t* Block = Reserve(kStackGuard + kCpuStackSize(), PROT_NONE);
    Stack = Block + kStackGuard;
    if (mprotect(Stack, kCpuStackSize(), PROT_READ | PROT_WRITE) != 0) throw std::runtime_error("image runner: stack");
    Check(uc_mem_map_ptr(Uc, Addr(Stack), kCpuStackSize(), UC_PROT_READ | UC_PROT_WRITE, Stack), "map the stack");
    // Kept out of the engine's map on purpose, and PROT_NONE so that host code cannot use the two
    // pages by mistake either.
    Reserved = Reserve(2 * kPage, PROT_NONE);
    Idt = Addr(Reserved);
    Sentinel = Idt + kPage;
    // Processor exceptions are delivered through the IDT: an access to it names the vector.
    uc_x86_mmr Table{0, Idt, 0xFFF, 0};
    Check(uc_reg_write(Uc, UC_X86_REG_IDTR, &Table), "set the IDT");
    uint64_t Cr4 = 0;
    uc_reg_read(Uc, UC_X86_REG_CR4, &Cr4);
    Cr4 |= 0x600;  // OSFXSR, OSXMMEXCPT: the images may use SSE moves
    uc_reg_write(Uc, UC_X86_REG_CR4, &Cr4);

    pthread_attr_t Attr;
    if (pthread_getattr_np(pthread_self(), &Attr) == 0) {
      void* Low = nullptr;
      size_t Size = 0;
      pthread_attr_getstack(&Attr, &Low, &Size);
      HostStackTop = Addr(Low) + Size;
      pthread_attr_destroy(&Attr);
    }
    // A begin above the end, here 1 and 0, tells Unicorn to apply the hook to all addresses.
    Hook(UC_HOOK_INSN, reinterpret_cast<void*>(OnCpuid), 1, 0, UC_X86_INS_CPUID);
    Hook(UC_HOOK_INSN, reinterpret_cast<void*>(OnIn), 1, 0, UC_X86_INS_IN);
    Hook(UC_HOOK_INSN, reinterpret_cast<void*>(OnOut), 1, 0, UC_X86_INS_OUT);
    Hook(UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(OnUnmapped), 1, 0);
    Hook(UC_HOOK_MEM_PROT, reinterpret_cast<void*>(OnProtected), 1, 0);
    Hook(UC_HOOK_INTR, reinterpret_cast<void*>(OnInterrupt), 1, 0);
    Hook(UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(OnInvalid), 1, 0);
    Hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(OnBlock), 1, 0);
  }
  static uint64_t kCpuStackSize() { return CpuEmulator::kStackSize; }
  static uint64_t Addr(const void* P) { return reinterpret_cast<uint64_t>(P); }
  static void Check(uc_err E, const char* What) {
    if (E != UC_ERR_OK) throw std::runtime_error(std::string("image runner: cannot ") + What + ": " + uc_strerror(E));
  }
  template <class... Extra>
  void Hook(int Type, void* Callback, uint64_t Begin, uint64_t End, Extra... More) {
    uc_hook H;
    Check(uc_hook_add(Uc, &H, Type, Callback, this, Begin, End, More...), "add a hook");
  }

  // The privileged instructions the board serves, hooked where they may start:
  // the engine runs no instruction hook for them, and a hook on every instruction
  // would cost every instruction.
  void HookPrivileged(const EmulatedCode& Code, const PeImage& Image, const std::vector<uint8_t>& Bytes) {
    std::vector<uint64_t> Starts;
    for (const PeSection& S : Image.Sections) {
      if (!S.Code) continue;
      // Instruction boundaries are unknown, so every byte offset is tried. A match inside data or
      // an operand does little harm: the hook fires where an instruction starts, and Privileged
      // checks the bytes again.
      for (uint32_t I = S.VirtualAddress; I + 1 < S.VirtualAddress + S.VirtualSize; ++I) {
        uint8_t Op = Bytes[I + 1];
        if (Bytes[I] != 0x0F || (Op != 0x30 && Op != 0x32 && Op != 0x09 && Op != 0x20 && Op != 0x22)) continue;
        // Both the prefix and the opcode are recorded, since the byte before may belong to another
        // instruction. For 41 0F 22 C0 at offset 0x10, that is 0x10 and 0x11.
        if (I > 0 && (Bytes[I - 1] & 0xF0) == 0x40) Starts.push_back(Code.Base + I - 1);  // after a REX prefix
        Starts.push_back(Code.Base + I);
      }
    }
    // Neighbouring starts share one hook: 0x10, 0x11 and 0x30 become the ranges 0x10-0x11 and
    // 0x30-0x30. This relies on Starts ascending.
    for (size_t I = 0; I < Starts.size();) {
      size_t J = I;
      while (J + 1 < Starts.size() && Starts[J + 1] <= Starts[J] + 1) ++J;
      Hook(UC_HOOK_CODE, reinterpret_cast<void*>(OnPrivileged), Starts[I], Starts[J]);
      I = J + 1;
    }
  }

  // ---- Running -------------------------------------------------------------------------------
  uint64_t Reg(int R) {
    uint64_t V = 0;
    uc_reg_read(Uc, R, &V);
    return V;
  }
  void SetReg(int R, uint64_t V) { uc_reg_write(Uc, R, &V); }

  Board& TheBoard() {
    // Throws, so a hook may call it only under Guarded.
    if (ActiveBoard() == nullptr) throw ImageFault{"hardware access with no simulated board"};
    return *ActiveBoard();
  }
  // The first fault is kept, because later ones tend to follow from it. Stopping is a request to
  // the engine; Run throws the fault afterwards.
  void Fault(std::string What) {
    if (!Pending) Pending = std::move(What);
    uc_emu_stop(Uc);
  }

  // Interrupt flag: the board's is the one host code sees.
  void FlagsToEngine() {
    if (ActiveBoard() == nullptr) return;
    uint64_t F = Reg(UC_X86_REG_RFLAGS);
    F = ActiveBoard()->InterruptsEnabled ? F | kRflagsIf : F & ~kRflagsIf;
    SetReg(UC_X86_REG_RFLAGS, F);
  }
  void FlagsToBoard() {
    if (ActiveBoard() != nullptr) ActiveBoard()->InterruptsEnabled = (Reg(UC_X86_REG_RFLAGS) & kRflagsIf) != 0;
  }

  // Returns the image's RAX, or EFI_ABORTED when the image cannot be entered or faults. A faulted
  // image is refused until Reload clears the mark.
  uint64_t Call(uint64_t Target, const uint64_t* RegisterArgs, const uint64_t* StackArgs, uint64_t HostSp) {
    EmulatedCode* Code = Owner.CodeAt(Target);
    if (Code == nullptr || Code->Faulted) return EFI_ABORTED;
    if (InEngine) {
      // A device model called back into an image while an instruction of another was
      // being served: the engine cannot nest there.
      Pending = Code->Name + ": called from inside a hardware access";
      uc_emu_stop(Uc);
      return EFI_ABORTED;
    }
    // True when this image has no call under way yet. It decides below which level absorbs a
    // fault.
    bool Outermost = Code->Active == 0;
    size_t Depth = Levels.size();
    if (Contexts.size() <= Depth) {
      uc_context* C = nullptr;
      Check(uc_context_alloc(Uc, &C), "save the engine's registers");
      Contexts.push_back(C);
    }
    uc_context* Saved = nullptr;
    uint64_t Rsp = Addr(Stack) + kCpuStackSize() - kFrameSlack;
    // A nested call shares the one stack and starts below the RSP of the level it interrupts,
    // whose registers are saved for Unwind to put back.
    if (Depth > 0) {
      Saved = Contexts[Depth];
      uc_context_save(Uc, Saved);
      Rsp = Reg(UC_X86_REG_RSP) - kFrameSlack;
    }
    // Entry frame: return address, the four home slots, the stack arguments; aligned
    // as a call leaves it (RSP + 8 a multiple of 16).
    Rsp = ((Rsp - 8 * (CpuEmulator::kMaxArguments + 1)) & ~uint64_t(15)) - 8;
    // With a page-aligned stack top T, an outermost call reserves 0x100 + 0x88, giving T - 0x188;
    // rounding down and subtracting 8 gives T - 0x198, so RSP + 8 is a multiple of 16.
    auto* Frame = reinterpret_cast<uint64_t*>(Rsp);
    // Checked before the frame is written. No level has been pushed yet, so Unwind does not exist
    // and the saved registers are restored by hand.
    if (Rsp < Addr(Stack)) {
      if (Saved) uc_context_restore(Uc, Saved);
      Pending.reset();
      ActiveBoardFault(Code->Name + ": stack overflow (calls nested too deep)");
      return EFI_ABORTED;
    }
    Frame[0] = Sentinel;
    for (unsigned I = 0; I < 4; ++I) Frame[1 + I] = RegisterArgs[I];
    // The fifth argument lands at RSP + 0x28, just above the four home slots; CallHost reads the
    // same layout in the other direction.
    for (unsigned I = 4; I < CpuEmulator::kMaxArguments; ++I) Frame[1 + I] = StackArgs[I - 4];
    SetReg(UC_X86_REG_RSP, Rsp);
    SetReg(UC_X86_REG_RCX, RegisterArgs[0]);
    SetReg(UC_X86_REG_RDX, RegisterArgs[1]);
    SetReg(UC_X86_REG_R8, RegisterArgs[2]);
    SetReg(UC_X86_REG_R9, RegisterArgs[3]);
    SetReg(UC_X86_REG_RIP, Target);

    Levels.push_back(Level{Code, HostSp, Saved});
    ++Code->Active;
    // Undoes the level on return and on any exception alike. Run has already read RAX when the
    // destructor restores the interrupted registers, so the result is not lost.
    struct Unwind {
      Impl& I;
      EmulatedCode* Code;
      ~Unwind() {
        Level L = I.Levels.back();
        I.Levels.pop_back();
        --Code->Active;
        if (L.Saved != nullptr) uc_context_restore(I.Uc, L.Saved);
        if (Code->OnLeave) Code->OnLeave();
      }
    } Leave{*this, Code};
    try {
      return Run();
    } catch (const ImageFault& F) {
      // An outer call of the same image is still on the host stack, and its state can no longer be
      // relied on. The fault travels on through the host code between them until the image's first
      // call marks it Faulted.
      if (!Outermost) throw;
      Code->Faulted = true;
      ActiveBoardFault(Code->Name + ": " + F.What);
      return EFI_ABORTED;
    }
  }

  static void ActiveBoardFault(const std::string& What) {
    if (ActiveBoard() != nullptr)
      ActiveBoard()->Fault(What);
    else
      std::fprintf(stderr, "image runner: %s\n", What.c_str());
  }

  std::string Where(uint64_t Rip) {
    // Inside an image the place is given as an offset from its base, which stays the same wherever
    // the image was placed.
    EmulatedCode* At = Owner.CodeAt(Rip);
    return At != nullptr ? " at " + At->Name + "+" + Hex(Rip - At->Base) : " at " + Hex(Rip);
  }

  // Registers and frame must be set by Call beforehand. Every pass resumes at the current RIP,
  // which CallHost has moved to the return address after a call out.
  uint64_t Run() {
    Blocks = 0;
    FlagsToEngine();
    FlashChanged();  // the host may have changed the flash since the last call
    for (;;) {
      Pending.reset();
      InEngine = true;
      uc_err E = uc_emu_start(Uc, Reg(UC_X86_REG_RIP), Sentinel, 0, 0);
      InEngine = false;
      // Comes before Pending, so that a reset thrown by the board is not reported as a fault of
      // the image. The exchange empties Deferred, or the next run would throw it again.
      if (Deferred) std::rethrow_exception(std::exchange(Deferred, nullptr));
      uint64_t Rip = Reg(UC_X86_REG_RIP);
      if (Pending) throw ImageFault{*Pending + Where(Rip)};
      // A return to the sentinel shows up either as a normal stop at the end address or as a
      // failed fetch from its unmapped page.
      if (E == UC_ERR_OK && Rip == Sentinel) break;
      if (E == UC_ERR_FETCH_UNMAPPED && Rip == Sentinel) break;
      // Host functions are not mapped in the engine, so calling one ends in a failed fetch with
      // RIP at the target.
      if (E == UC_ERR_FETCH_UNMAPPED && Callable(Rip)) {
        CallHost(Rip);
        Blocks = 0;
        continue;
      }
      if (E == UC_ERR_FETCH_UNMAPPED) throw ImageFault{"call to " + Hex(Rip) + ", which nothing published as callable"};
      if (E == UC_ERR_OK) throw ImageFault{"stopped" + Where(Rip)};
      throw ImageFault{std::string(uc_strerror(E)) + Where(Rip)};
    }
    FlagsToBoard();
    return Reg(UC_X86_REG_RAX);
  }

  // A function pointer the core or a platform component published in a record it exposes.
  bool Callable(uint64_t Target) {
    // A miss rebuilds the set before the answer is no, since a record may have been exposed or
    // filled after the last scan.
    if (Callables.count(Target)) return true;
    Callables.clear();
    if (ActiveCore() == nullptr) return false;
    for (auto& [Base, Size] : ActiveCore()->ExposedRecords())
      for (uint64_t A = (Base + 7) & ~7ull; A + 8 <= Base + Size; A += 8) {
        uint64_t V;
        std::memcpy(&V, reinterpret_cast<const void*>(A), 8);
        if (V != 0) Callables.insert(V);
      }
    return Callables.count(Target) != 0;
  }

  void CallHost(uint64_t Target) {
    uint64_t Rsp = Reg(UC_X86_REG_RSP);
    uint64_t A[CpuEmulator::kMaxArguments];
    A[0] = Reg(UC_X86_REG_RCX);
    A[1] = Reg(UC_X86_REG_RDX);
    A[2] = Reg(UC_X86_REG_R8);
    A[3] = Reg(UC_X86_REG_R9);
    // The return address and the argument slots, 0x28 + 12 * 8 = 0x88 bytes, are read straight
    // from host memory, so all of them must lie in the emulated stack.
    if (Rsp < Addr(Stack) || Rsp + 0x28 + 8 * (CpuEmulator::kMaxArguments - 4) > Addr(Stack) + kCpuStackSize())
      throw ImageFault{"call to " + Hex(Target) + " with the stack pointer at " + Hex(Rsp)};
    std::memcpy(&A[4], reinterpret_cast<const void*>(Rsp + 0x28), 8 * (CpuEmulator::kMaxArguments - 4));
    uint64_t Return;
    std::memcpy(&Return, reinterpret_cast<const void*>(Rsp), 8);
    FlagsToBoard();
    // Control leaves the image here as well as at its return, so the callback runs at both.
    if (Levels.back().Code->OnLeave) Levels.back().Code->OnLeave();
    using HostFunction = uint64_t(EFIAPI*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t);
    static_assert(CpuEmulator::kMaxArguments == 16);
    // The full sixteen arguments are passed whatever the function declares; under this convention
    // the caller owns the argument area, and a callee ignores the extra ones. The function may
    // enter an image again through Call.
    uint64_t Result = reinterpret_cast<HostFunction>(Target)(A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8],
                                                              A[9], A[10], A[11], A[12], A[13], A[14], A[15]);
    FlagsToEngine();
    FlashChanged();
    SetReg(UC_X86_REG_RAX, Result);
    // Does what the callee's RET would have done: drops the return address and continues there.
    SetReg(UC_X86_REG_RSP, Rsp + 8);
    SetReg(UC_X86_REG_RIP, Return);
  }

  // ---- The flash window ---------------------------------------------------------------------
  const Board::PhysicalWindow* Window(uint64_t Address) {
    Board* B = ActiveBoard();
    if (B == nullptr) return nullptr;
    const Board::PhysicalWindow& W = B->PhysicalMemory();
    // Subtracting the base first keeps a window that ends at the top of the address space from
    // overflowing the comparison.
    return W.Read && Address >= W.Base && Address - W.Base < W.Size ? &W : nullptr;
  }
  uint64_t FlashCommands() {
    Board* B = ActiveBoard();
    return B != nullptr && B->Flash().Part ? B->Flash().Part->WriteCommands : 0;
  }
  // The pages shown so far are stale once a write command reached the part (or the board changed).
  void FlashChanged() {
    // Unmapped pages come back on demand: the next access reaches OnUnmapped, which reads them
    // anew from the board.
    if (Flash.Pages.empty()) return;
    if (Flash.Owner == ActiveBoard() && Flash.Commands == FlashCommands()) return;
    for (uint64_t Page : Flash.Pages) uc_mem_unmap(Uc, Page, kPage);
    Flash.Pages.clear();
  }
  void ShowFlashPage(uint64_t Page, const Board::PhysicalWindow& W) {
    if (Flash.CopySize != W.Size) {
      if (Flash.Copy != nullptr) munmap(Flash.Copy, Flash.CopySize);
      Flash.Copy = Reserve(W.Size, PROT_READ | PROT_WRITE);
      Flash.CopySize = W.Size;
    }
    // Taken with the first page only. Renewing it for a later page would hide a write that made
    // the earlier pages stale.
    if (Flash.Pages.empty()) {
      Flash.Owner = ActiveBoard();
      Flash.Commands = FlashCommands();
    }
    uint64_t Offset = Page - W.Base;
    // Reads just the page that was touched. With a base of 0xFF000000, page 0xFF012000 is at
    // offset 0x12000 in both window and copy; the last page may be short.
    W.Read(Offset, Flash.Copy + Offset, std::min(kPage, W.Size - Offset));
    // Mapped read-only, so a write to a page already shown ends in OnProtected.
    Check(uc_mem_map_ptr(Uc, Page, kPage, UC_PROT_READ, Flash.Copy + Offset), "show the flash window");
    Flash.Pages.push_back(Page);
  }

  // ---- Pages served access by access ---------------------------------------------------------
  bool HostCallerFrame(uint64_t Address, unsigned Size) const {
    return !Levels.empty() && Address >= Levels.back().HostSp && Address + Size <= HostStackTop;
  }
  uint64_t ReadDynamic(uint64_t Address, unsigned Size) {
    // Exposed records and host stack frames are real memory and must be tried before the board,
    // which would otherwise take an address below 4 GiB for a device register.
    if (ActiveCore() != nullptr && ActiveCore()->ExposedRecordAt(Address, Size) != nullptr) return Copy(Address, Size);
    if (HostCallerFrame(Address, Size)) return Copy(Address, Size);
    if (Address < k4GiB && ActiveBoard() != nullptr) return ActiveBoard()->ReadMmio(Address, Size);
    Fault("read of unmapped address " + Hex(Address));
    return 0;
  }
  void WriteDynamic(uint64_t Address, unsigned Size, uint64_t Value) {
    if ((ActiveCore() != nullptr && ActiveCore()->ExposedRecordAt(Address, Size) != nullptr) ||
        HostCallerFrame(Address, Size)) {
      // Copies the low Size bytes of Value, which is the right part on a little-endian host.
      std::memcpy(reinterpret_cast<void*>(Address), &Value, Size);
      return;
    }
    if (Address < k4GiB && ActiveBoard() != nullptr) {
      ActiveBoard()->WriteMmio(Address, Size, Value);
      // The write may have started a flash command through a device register, leaving the shown
      // pages stale.
      FlashChanged();
      return;
    }
    Fault("write of unmapped address " + Hex(Address));
  }
  static uint64_t Copy(uint64_t Address, unsigned Size) {
    // Cleared first so that a short read is zero-extended: the bytes 34 12 give 0x1234.
    uint64_t V = 0;
    std::memcpy(&V, reinterpret_cast<const void*>(Address), Size);
    return V;
  }

  // ---- Hooks ---------------------------------------------------------------------------------
  // A hook runs inside the engine, which no exception may cross: a fault stops the
  // engine; anything else the board throws (a reset that ends the boot: a power cut
  // in a flash command the SMI handler ran) is thrown again once the engine stopped.
  template <class Fn>
  static auto Guarded(Impl* I, Fn&& F) -> decltype(F()) {
    try {
      return F();
    } catch (const ImageFault& E) {
      I->Fault(E.What);
    } catch (...) {
      if (!I->Deferred) I->Deferred = std::current_exception();
      uc_emu_stop(I->Uc);
    }
    // After an exception the engine still expects a value; it gets zero and then stops.
    return decltype(F())();
  }

  static int OnCpuid(uc_engine*, void* Self) {
    auto* I = static_cast<Impl*>(Self);
    Guarded(I, [&] {
      // Leaf in EAX and subleaf in ECX. The results are written as 64-bit values, which clears the
      // upper halves as the instruction does.
      CpuidValue V = I->TheBoard().Cpuid(uint32_t(I->Reg(UC_X86_REG_RAX)), uint32_t(I->Reg(UC_X86_REG_RCX)));
      I->SetReg(UC_X86_REG_RAX, V.Eax);
      I->SetReg(UC_X86_REG_RBX, V.Ebx);
      I->SetReg(UC_X86_REG_RCX, V.Ecx);
      I->SetReg(UC_X86_REG_RDX, V.Edx);
      return 0;
    });
    return 1;  // served: the engine does not run the instruction
  }
  static uint32_t OnIn(uc_engine*, uint32_t Port, int Size, void* Self) {
    auto* I = static_cast<Impl*>(Self);
    return Guarded(I, [&] { return I->TheBoard().ReadPort(uint16_t(Port), unsigned(Size)); });
  }
  static void OnOut(uc_engine*, uint32_t Port, int Size, uint32_t Value, void* Self) {
    auto* I = static_cast<Impl*>(Self);
    Guarded(I, [&] {
      I->TheBoard().WritePort(uint16_t(Port), unsigned(Size), Value);
      I->FlashChanged();  // a software SMI may have had the SMM handler write the flash
      return 0;
    });
  }
  static void OnPrivileged(uc_engine*, uint64_t Address, uint32_t, void* Self) {
    auto* I = static_cast<Impl*>(Self);
    Guarded(I, [&] {
      I->Privileged(Address);
      return 0;
    });
  }
  // Carries out one instruction on the board's state and then moves RIP past it. If it throws, RIP
  // still points at the instruction, so the report names the right place.
  void Privileged(uint64_t Address) {
    const auto* Code = reinterpret_cast<const uint8_t*>(Address);
    unsigned Rex = (Code[0] & 0xF0) == 0x40 ? Code[0] : 0;
    const uint8_t* Op = Code + (Rex ? 1 : 0);
    // The scan also recorded bytes that merely looked like a prefix or an opcode; returning leaves
    // the instruction to the engine.
    if (Op[0] != 0x0F) return;  // not an instruction of ours starts here
    unsigned Length = (Rex ? 1 : 0) + 2;
    Board& B = TheBoard();
    switch (Op[1]) {
      case 0x32: {  // RDMSR
        uint64_t V = B.ReadMsr(uint32_t(Reg(UC_X86_REG_RCX)));
        // The 64-bit value is split over EDX:EAX, and WRMSR below joins it the same way.
        SetReg(UC_X86_REG_RAX, V & 0xFFFFFFFF);
        SetReg(UC_X86_REG_RDX, V >> 32);
        break;
      }
      case 0x30:  // WRMSR
        B.WriteMsr(uint32_t(Reg(UC_X86_REG_RCX)),
                   (Reg(UC_X86_REG_RDX) << 32) | (Reg(UC_X86_REG_RAX) & 0xFFFFFFFF));
        break;
      case 0x09:  // WBINVD
        ++B.CacheFlushes;
        break;
      case 0x20:    // MOV r64, CRn
      case 0x22: {  // MOV CRn, r64
        uint8_t ModRm = Op[2];
        Length += 1;
        // The middle ModRM field names the control register and the low one the general register,
        // with REX.R and REX.B as their fourth bits. For 0F 20 C3 that is CR0 into RBX; 44 0F 20
        // C0 names CR8 and faults.
        unsigned Cr = ((ModRm >> 3) & 7) | ((Rex & 4) ? 8 : 0);
        unsigned Gpr = (ModRm & 7) | ((Rex & 1) ? 8 : 0);
        if (Cr != 0) throw ImageFault{"access to CR" + std::to_string(Cr) + ", which the board does not model"};
        static const int kGprs[16] = {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX,
                                      UC_X86_REG_RSP, UC_X86_REG_RBP, UC_X86_REG_RSI, UC_X86_REG_RDI,
                                      UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
                                      UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
        if (Op[1] == 0x20)
          SetReg(kGprs[Gpr], B.Cr0);
        else
          B.Cr0 = Reg(kGprs[Gpr]);
        break;
      }
      default:
        return;
    }
    // Skips prefix, opcode and any ModRM byte, so the engine does not execute the instruction
    // itself.
    SetReg(UC_X86_REG_RIP, Address + Length);
  }

  static bool OnUnmapped(uc_engine*, uc_mem_type Type, uint64_t Address, int Size, int64_t, void* Self) {
    auto* I = static_cast<Impl*>(Self);
    // Returning false ends the run with a fetch error, which Run sorts into return, host call or
    // fault.
    if (Type == UC_MEM_FETCH_UNMAPPED) return false;  // a call out, or a fault: the run loop decides
    bool Write = Type == UC_MEM_WRITE_UNMAPPED;
    uint64_t StackLow = Addr(I->Stack);
    // The guard is not mapped in the engine, so running off the low end of the stack arrives here.
    if (Address < StackLow && Address >= StackLow - kStackGuard) {
      I->Pending = "stack overflow (access at " + Hex(Address) + ")";
      return false;
    }
    if (Address >= I->Idt && Address < I->Idt + kPage) {
      // A gate takes 16 bytes in 64-bit mode, so an access at offset 0xD0 means vector 13, general
      // protection.
      I->Pending = std::string("processor exception ") + ExceptionName(uint32_t((Address - I->Idt) / 16));
      return false;
    }
    uint64_t Page = PageOf(Address);
    if (const Board::PhysicalWindow* W = I->Window(Address)) {
      if (Write) {
        I->Pending = "write to the flash window at " + Hex(Address);
        return false;
      }
      I->ShowFlashPage(Page, *W);
      // True makes the engine retry the access, now that the page is mapped.
      return true;
    }
    // Any other page is served through callbacks, which decide for each access what it reaches.
    // The page address travels as their user data because they receive just an offset, so they
    // find the Impl through Get.
    uc_err E = uc_mmio_map(I->Uc, Page, kPage, OnDynamicRead, reinterpret_cast<void*>(Page), OnDynamicWrite,
                           reinterpret_cast<void*>(Page));
    if (E != UC_ERR_OK) {
      I->Pending = std::string(Write ? "write" : "read") + " of unmapped address " + Hex(Address) + " (" +
                   uc_strerror(E) + ")";
      return false;
    }
    I->DynamicPages.insert(Page);
    (void)Size;
    return true;
  }
  static uint64_t OnDynamicRead(uc_engine*, uint64_t Offset, unsigned Size, void* Page) {
    Impl& I = *CpuEmulator::Get().P;
    return Guarded(&I, [&] { return I.ReadDynamic(Addr(Page) + Offset, Size); });
  }
  static void OnDynamicWrite(uc_engine*, uint64_t Offset, unsigned Size, uint64_t Value, void* Page) {
    Impl& I = *CpuEmulator::Get().P;
    Guarded(&I, [&] {
      I.WriteDynamic(Addr(Page) + Offset, Size, Value);
      return 0;
    });
  }
  static bool OnProtected(uc_engine*, uc_mem_type Type, uint64_t Address, int, int64_t, void* Self) {
    auto* I = static_cast<Impl*>(Self);
    const char* What = Type == UC_MEM_FETCH_PROT ? "execution of data at " : Type == UC_MEM_WRITE_PROT ? "write to read-only memory at " : "read of protected memory at ";
    // A flash page already shown is mapped read-only, so a write to it arrives here; the message
    // matches the one for a page not yet shown.
    if (Type == UC_MEM_WRITE_PROT && I->Window(Address)) What = "write to the flash window at ";
    I->Pending = What + Hex(Address);
    return false;
  }
  static void OnInterrupt(uc_engine*, uint32_t Vector, void* Self) {
    auto* I = static_cast<Impl*>(Self);
    I->Fault(std::string("processor exception ") + ExceptionName(Vector));
  }
  static bool OnInvalid(uc_engine*, void* Self) {
    static_cast<Impl*>(Self)->Pending = "invalid instruction";
    return false;
  }
  static void OnBlock(uc_engine*, uint64_t, uint32_t, void* Self) {
    auto* I = static_cast<Impl*>(Self);
    // Run clears the count at entry and after every host call, so a long-running image that keeps
    // calling out does not hit the limit.
    if (++I->Blocks > I->Owner.BlockBudget)
      I->Fault("instruction budget exceeded (" + std::to_string(I->Owner.BlockBudget) +
               " basic blocks without returning or calling out)");
  }
};

CpuEmulator& CpuEmulator::Get() {
  // Created at the first call and never destroyed, so image code and hooks can use it until the
  // process ends.
  static CpuEmulator* Instance = [] {
    auto* E = new CpuEmulator();
    E->P->Open();
    InstallHostEntry();
    return E;
  }();
  return *Instance;
}

CpuEmulator::CpuEmulator() : P(std::make_unique<Impl>(*this)) {}
CpuEmulator::~CpuEmulator() = default;

EmulatedCode& CpuEmulator::PlaceImage(const std::string& Name, const PeImage& Image) {
  // Rounded up to whole pages, as the engine maps nothing smaller: 0x12345 becomes 0x13000.
  uint64_t Size = (uint64_t(Image.SizeOfImage) + kPage - 1) & ~(kPage - 1);
  uint8_t* Memory = Reserve(Size, PROT_READ | PROT_WRITE);
  auto Code = std::make_unique<EmulatedCode>();
  Code->Name = Name;
  Code->Base = Impl::Addr(Memory);
  Code->Size = Size;
  Impl::Check(uc_mem_map_ptr(P->Uc, Code->Base, Size, UC_PROT_ALL, Memory), "map an image");
  CodeLiesAt(P->Uc, Memory, Size);
  // Kept as the reference copy: Reload compares memory with it and writes it back.
  Code->Loaded = Image.PlacedAt(Code->Base);
  for (const PeSection& S : Image.Sections)
    if (S.Code) Code->CodeRanges.emplace_back(S.VirtualAddress, S.VirtualSize);
  std::memcpy(Memory, Code->Loaded.data(), Code->Loaded.size());
  // Needs the final base, since the hooks are set on absolute addresses.
  P->HookPrivileged(*Code, Image, Code->Loaded);
  RegisterImageRange(Code->Base, Code->Base + Size);
  P->Codes.push_back(std::move(Code));
  return *P->Codes.back();
}

// Puts the image back to its state at placement, data included, and lets Call enter it again after
// a fault. The comparison has to come before the copy, which would erase the differences it looks
// for.
void EmulatedCode::Reload() {
  auto* Memory = reinterpret_cast<uint8_t*>(Base);
  // The engine keeps its translations of the code from one load to the next; only code
  // that was written over needs translating again.
  for (auto [Offset, Length] : CodeRanges)
    if (std::memcmp(Memory + Offset, Loaded.data() + Offset, Length) != 0) {
      CpuEmulator::Get().ForgetTranslations(Base + Offset, Length);
      break;
    }
  std::memcpy(Memory, Loaded.data(), Loaded.size());
  Faulted = false;
}

void CpuEmulator::ForgetTranslations(uint64_t Base, uint64_t Size) { uc_ctl_remove_cache(P->Uc, Base, Base + Size); }

// Returns null for an address outside the placed images. Call uses that to refuse a target, and
// Where to print a bare address.
EmulatedCode* CpuEmulator::CodeAt(uint64_t Address) {
  for (auto& C : P->Codes)
    if (Address >= C->Base && Address - C->Base < C->Size) return C.get();
  return nullptr;
}

uint64_t CpuEmulator::Call(uint64_t Target, const uint64_t* RegisterArgs, const uint64_t* StackArgs, uint64_t HostSp) {
  return P->Call(Target, RegisterArgs, StackArgs, HostSp);
}

}  // namespace sim
