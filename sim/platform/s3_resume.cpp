#include "sim/platform/s3_resume.h"

#include <map>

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
