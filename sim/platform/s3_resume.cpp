#include "sim/platform/s3_resume.h"

#include <algorithm>
#include <map>
#include <set>

#include "sim/board/chipset.h"
#include "sim/platform/boot_script.h"

namespace sim {

S3ReplayCheck CheckS3Replay(Platform& P) {
  S3ReplayCheck C;
  BootScriptRecorder* Recorder = FindBootScript(P);
  if (Recorder == nullptr) return C;

  Board& Before = P.TheBoard();
  // Power-on values for every chipset register and device; the flash and CMOS
  // contents are a copy, so the check cannot change what the next boot sees.
  Board After(Before.Config(), std::make_shared<PersistentState>(Before.Persistent()));
  size_t FaultsBefore = After.Faults().size();
  size_t IoBefore = After.IoWrites().size();
  BootScriptRecorder::ReplayResult Replayed = Recorder->Replay(After);
  C.Mismatches = Replayed.Problems;
  for (size_t N = FaultsBefore; N < After.Faults().size(); ++N) C.Mismatches.push_back("replay: " + After.Faults()[N]);

  // Plain registers by address with their width; a later entry for the same
  // register supersedes an earlier one. Device registers (the mailbox) hold
  // no value to compare: their writes are commands.
  std::map<uint64_t, unsigned> Registers;
  const auto& Io = After.IoWrites();
  size_t NextIo = IoBefore;
  for (size_t N = 0; N < Recorder->Entries.size(); ++N) {
    const BootScriptEntry& E = Recorder->Entries[N];
    if (E.Table != EFI_ACPI_S3_RESUME_SCRIPT_TABLE) continue;
    ++C.Entries;
    unsigned Bytes = BootScriptWidthBytes(E.Width);
    for (size_t I = 0; I < E.Values.size(); ++I) {
      uint64_t Address = E.Address + I * Bytes;
      if (E.Opcode == EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE && Before.MmioKnown(Address)) Registers[Address] = Bytes;
      if (E.Opcode != EFI_BOOT_SCRIPT_IO_WRITE_OPCODE) continue;
      // The replayed port write must reach the port, in script order.
      size_t Found = NextIo;
      while (Found < Io.size() &&
             !(Io[Found].Port == Address && Io[Found].Width == Bytes && Io[Found].Value == uint32_t(E.Values[I])))
        ++Found;
      if (Found == Io.size())
        C.Mismatches.push_back("entry " + std::to_string(N) + ": port " + Hex(Address) + " did not receive " +
                               Hex(E.Values[I]));
      else
        NextIo = Found + 1;
    }
  }
  for (auto& [Address, Bytes] : Registers) {
    ++C.Compared;
    uint64_t Slept = Before.PeekMmio(Address, Bytes);
    uint64_t Resumed = After.PeekMmio(Address, Bytes);
    if (Slept != Resumed)
      C.Mismatches.push_back(Hex(Address) + ": " + Hex(Slept) + " before sleep, " + Hex(Resumed) + " after resume");
  }
  C.Ok = C.Mismatches.empty();
  return C;
}

Json S3ReplayToJson(const S3ReplayCheck& C) {
  return Json{{"ok", C.Ok}, {"entries", C.Entries}, {"compared", C.Compared}, {"mismatches", C.Mismatches}};
}

}  // namespace sim

namespace sim {

S3Platform* FindS3Platform(Platform& P) { return P.Find<S3Platform>(); }

namespace {

// A register of the processor as the boot left it.
struct ProcessorRegister {
  unsigned Thread;
  uint32_t Index;
  uint64_t Value;
  int LockBit;
};

// Per processor, each MSR its driver code wrote, in the order of its last
// write: putting them back in that order sets each lock where the boot set
// it, after the values it freezes. Device MSRs (the PCU mailbox) take
// commands, not state, and are left out.
std::vector<ProcessorRegister> ProcessorAsBooted(Board& B) {
  std::map<std::pair<unsigned, uint32_t>, size_t> LastWrite;
  size_t N = 0;
  for (const Board::MsrWriteRecord& W : B.MsrWriteLog()) LastWrite[{W.Thread, W.Index}] = N++;
  std::vector<std::pair<size_t, ProcessorRegister>> Ordered;
  for (const auto& [Key, At] : LastWrite) {
    const MsrModel* M = B.Msr(Key.second);
    if (M == nullptr || M->OnWrite || M->OnRead) continue;
    Ordered.push_back({At, {Key.first, Key.second, B.PeekMsr(Key.first, Key.second), M->LockBit}});
  }
  std::sort(Ordered.begin(), Ordered.end(), [](const auto& A, const auto& B) { return A.first < B.first; });
  std::vector<ProcessorRegister> Registers;
  for (auto& [At, R] : Ordered) Registers.push_back(R);
  return Registers;
}

bool LockSet(const ProcessorRegister& R, uint64_t Value) { return R.LockBit >= 0 && ((Value >> R.LockBit) & 1); }

bool ConfigurationCycle(uint16_t Port) { return Port == 0xCF8 || (Port >= 0xCFC && Port < 0xD00); }

}  // namespace

std::vector<S3Resume> RunS3Cycles(Platform& P, unsigned Cycles) {
  std::vector<S3Resume> Resumes;
  BootScriptRecorder* Recorder = FindBootScript(P);
  S3Platform* S3 = FindS3Platform(P);
  Board& Booted = P.TheBoard();
  const std::vector<ProcessorRegister> Processor = ProcessorAsBooted(Booted);
  // What S3 keeps carries from one sleep to the next; a copy, so that the
  // next boot finds what this one left.
  auto Kept = std::make_shared<PersistentState>(Booted.Persistent());
  for (unsigned Cycle = 1; Cycle <= Cycles; ++Cycle) {
    S3Resume R;
    R.Cycle = Cycle;
    Board Resumed(Booted.Config(), Kept);
    Resumed.TheChipset().SoftwareSmiHandlers.push_back([&](Board& B, uint8_t Command, uint8_t) {
      if (S3 == nullptr || !S3->ResumeSmi || Command != *S3->ResumeSmi) return;
      R.ResumeSmi = true;
      unsigned Running = B.CurrentThread();
      for (const ProcessorRegister& Reg : Processor) {
        B.SetCurrentThread(Reg.Thread);
        B.WriteMsr(Reg.Index, Reg.Value);
        ++R.MsrWrites;
      }
      B.SetCurrentThread(Running);
    });
    size_t FaultsBefore = Resumed.Faults().size();
    size_t IoBefore = Resumed.IoWrites().size();

    // The registers to compare: every plain one the boot's code wrote, and every one the script writes.
    std::map<uint64_t, uint32_t> Expected = Booted.MmioWrittenValues();
    std::set<uint64_t> Scripted;
    if (Recorder != nullptr) {
      BootScriptRecorder::ReplayResult Replayed = Recorder->Replay(Resumed);
      R.Entries = Replayed.Applied;
      R.Mismatches = Replayed.Problems;
      for (const BootScriptEntry& E : Recorder->Entries) {
        if (E.Table != EFI_ACPI_S3_RESUME_SCRIPT_TABLE || E.Opcode != EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE) continue;
        unsigned Bytes = BootScriptWidthBytes(E.Width);
        for (size_t I = 0; I < E.Values.size(); ++I) {
          uint64_t Dword = (E.Address + I * Bytes) & ~3ull;
          if (!Booted.MmioKnown(Dword)) continue;
          Scripted.insert(Dword);
          Expected.emplace(Dword, uint32_t(Booted.PeekMmio(Dword, 4)));
        }
      }
    }
    for (size_t N = IoBefore; N < Resumed.IoWrites().size(); ++N)
      if (!ConfigurationCycle(Resumed.IoWrites()[N].Port)) R.PortWrites.push_back(Resumed.IoWrites()[N]);
    for (size_t N = FaultsBefore; N < Resumed.Faults().size(); ++N)
      R.Mismatches.push_back("resume: " + Resumed.Faults()[N]);

    for (uint64_t Dword : Scripted) R.Restored.push_back({Dword, uint32_t(Resumed.PeekMmio(Dword, 4))});
    for (const auto& [Dword, Value] : Expected) {
      uint32_t Now = uint32_t(Resumed.PeekMmio(Dword, 4));
      if (Now != Value)
        R.Mismatches.push_back(Hex(Dword) + ": " + Hex(Value) + " at the end of the boot, " + Hex(Now) +
                               " after resume");
    }
    for (const ProcessorRegister& Reg : Processor) {
      uint64_t Now = Resumed.PeekMsr(Reg.Thread, Reg.Index);
      if (LockSet(Reg, Reg.Value)) ++R.Locks, R.LocksBack += LockSet(Reg, Now);
      if (Now != Reg.Value)
        R.Mismatches.push_back("cpu " + std::to_string(Reg.Thread) + " MSR " + Hex(Reg.Index) + ": " + Hex(Reg.Value) +
                               " at the end of the boot, " + Hex(Now) + " after resume");
    }
    R.Ok = R.Mismatches.empty();
    Resumes.push_back(std::move(R));
  }
  return Resumes;
}

Json S3ResumeToJson(const S3Resume& R) {
  Json Restored = Json::object();
  for (const auto& [Address, Value] : R.Restored) Restored[Hex(Address)] = Hex(Value);
  Json Ports = Json::array();
  for (const IoWrite& W : R.PortWrites)
    Ports.push_back({{"port", Hex(W.Port)}, {"width", W.Width * 8}, {"value", Hex(W.Value)}});
  return Json{{"cycle", R.Cycle},
              {"entries", R.Entries},
              {"restored", Restored},
              {"port_writes", Ports},
              {"resume_smi", R.ResumeSmi},
              {"msr_writes", R.MsrWrites},
              {"locks", R.Locks},
              {"locks_back", R.LocksBack},
              {"ok", R.Ok},
              {"mismatches", R.Mismatches}};
}

}  // namespace sim
