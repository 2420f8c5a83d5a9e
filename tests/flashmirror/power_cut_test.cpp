// Power cuts inside the mirror's flash commands: an erase, a program or a
// status write cut off partway, then boots until the request clears. The
// primary regions never change, every later boot ends, and the request never
// clears while a backup differs from its primary.
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "interfaces/flashmirror/backup_variables.h"
#include "tests/flashmirror/fixture.h"

namespace fmtest {
namespace {

constexpr EFI_GUID kRequestGuid = BACKUP_REQUEST_VARIABLE_GUID;
const std::string kBackupBoard = "{\"extends\": \"desktop-306c3-backup\"";

// A machine of its own: a copy shares nothing the next boot changes.
sim::MachineState Copy(const sim::MachineState& S) {
  return {std::make_shared<sim::PersistentState>(*S.Board), std::make_shared<sim::CoreNvState>(*S.Core)};
}

class PowerCutTest : public FlashMirrorTest {
 protected:
  // Boot 1 turns the board's request 1 into request 2 and resets; boot 2
  // mirrors. The machine as boot 2 starts is kept; the mirror's first write
  // command is First.
  void MirrorOnce() {
    Boot(kBackupBoard + "}");
    for (auto& R : kRegions) Primaries.push_back(WindowBytes(R.Source));
    LoadDriver();
    ASSERT_TRUE(Process());
    ASSERT_FALSE(Finish());
    BeforeMirror = Copy(P->State());
    First = BeforeMirror.Board->Flash.WriteCommands + 1;
    NextBoot();
    LoadDriver();
    ASSERT_TRUE(Process());
    ASSERT_TRUE(Finish());
    ExpectBackupsWhole();
    ASSERT_FALSE(RequestPending());
  }
  // A boot of Machine whose power fails inside write command Command.
  void BootWithCut(uint64_t Command, unsigned Progress, uint64_t Seed) {
    Boot(kBackupBoard + ", \"flash\": {\"power_cut_inside\": {\"command\": " + std::to_string(Command) +
         ", \"progress\": " + std::to_string(Progress) + ", \"seed\": " + std::to_string(Seed) + "}}}");
  }
  // The same, and the boots after it, from the backup board's configuration as
  // parsed once (the sweep boots thousands of times): the next boot of the
  // machine, with Cut (none: no cut).
  void BootParsed(std::optional<sim::SpiFlashConfig::PowerCutInside> Cut) {
    if (P) Machine = P->State();
    EndBoot();
    Parsed.Board.Flash.CutInside = Cut;
    P = std::make_unique<sim::Platform>(Prof, Parsed, Machine);
  }

  // Whatever the boot did, the board saw no unmodelled access, #GP or misuse.
  void EndBoot() {
    if (P)
      for (auto& F : P->Faults()) ADD_FAILURE() << "board fault: " << F;
    P.reset();
  }

  // The request as the flow reads it: the variable, else CMOS 0x51.
  bool RequestPending() { return Var("UpdateBackupBIOSImage", kRequestGuid) != nullptr || Cmos()[0x51] != 0; }

  // Each backup equals its primary (the markers read 0x01) and holds no byte
  // that reads differently. Compared in place: the sweep does this thousands of times.
  void ExpectBackupsWhole() {
    const sim::FlashContents& Contents = Flash().Part->Contents();
    for (size_t I = 0; I < kRegions.size(); ++I) {
      SCOPED_TRACE("region " + std::to_string(I));
      uint32_t Backup = uint32_t(kRegions[I].Destination.Address - kWindowBase), Size = kRegions[I].Source.Size;
      const uint8_t* Primary = Primaries[I].data();
      ASSERT_FALSE(Contents.UnstableIn(Backup, Size));
      if (I == 0) {
        EXPECT_EQ(Contents.At(Backup + 0x70), 0x01);
        EXPECT_EQ(Contents.At(Backup + 0x71), 0x01);
        EXPECT_TRUE(Contents.Matches(Backup, Primary, 0x70));
        EXPECT_TRUE(Contents.Matches(Backup + 0x72, Primary + 0x72, Size - 0x72));
      } else {
        EXPECT_TRUE(Contents.Matches(Backup, Primary, Size));
      }
    }
  }
  void ExpectPrimariesUnchanged() {
    for (size_t I = 0; I < kRegions.size(); ++I)
      EXPECT_TRUE(WindowHolds(kRegions[I].Source.Address, Primaries[I].data(), kRegions[I].Source.Size))
          << "primary region " << I;
  }

  std::vector<std::vector<uint8_t>> Primaries;
  sim::MachineState BeforeMirror;
  uint64_t First = 0;
  sim::PlatformConfig Parsed;
};

class PowerCutInsideSweep : public PowerCutTest {
 protected:
  // The sweep runs a few thousand boots: other tests sharing the machine go first.
  static void SetUpTestSuite() { EXPECT_NE(nice(10), -1); }
};

// A cut inside every erase and every status write of the mirror's boot, in
// programs at the start, middle and end of each region and in both markers,
// each at two seeds and progress points.
TEST_F(PowerCutInsideSweep, CutsInsideTheMirrorsCommandsNeverClearTheRequestOverABadBackup) {
  ASSERT_NO_FATAL_FAILURE(MirrorOnce());

  // The write commands of the mirror's boot, by number since first power-on.
  std::vector<uint64_t> Cuts;
  std::vector<std::vector<uint64_t>> RegionPrograms(kRegions.size());
  uint64_t N = First;
  for (const sim::SpiFlashCommand& C : Flash().Part->Log()) {
    for (uint32_t K = 0; K < C.Count; ++K, ++N) {
      bool Marker = C.Opcode == sim::SpiOpProgram && C.FromSmm && C.Length == 1;
      if (C.Opcode != sim::SpiOpProgram || Marker) {
        Cuts.push_back(N);
        continue;
      }
      uint64_t At = kWindowBase + C.AddressOf(K);
      for (size_t I = 0; I < kRegions.size(); ++I)
        if (At >= kRegions[I].Destination.Address && At < kRegions[I].Destination.Address + kRegions[I].Source.Size)
          RegionPrograms[I].push_back(N);
    }
  }
  for (const std::vector<uint64_t>& Programs : RegionPrograms) {
    ASSERT_FALSE(Programs.empty());
    for (size_t At : {size_t(0), Programs.size() / 2, Programs.size() - 1}) Cuts.push_back(Programs[At]);
  }
  std::sort(Cuts.begin(), Cuts.end());
  ASSERT_GT(Cuts.size(), 1024u) << "at least the 16 sector erases of each of 64 blocks";

  // The boots after a cut write nothing but backups and markers: a primary
  // changed in any of them is still changed after the last, which is when it
  // is compared.
  Parsed = sim::ParsePlatformConfig(Prof);
  struct Point {
    uint64_t Seed;
    unsigned Progress;
  };
  for (uint64_t Cut : Cuts)
    for (Point At : {Point{1, 25}, Point{2, 75}}) {
      SCOPED_TRACE("cut inside write command " + std::to_string(Cut) + " at " + std::to_string(At.Progress) +
                   "%, seed " + std::to_string(At.Seed));
      EndBoot();
      Machine = Copy(BeforeMirror);
      BootParsed(sim::SpiFlashConfig::PowerCutInside{Cut, At.Progress, At.Seed});
      LoadDriver();
      ASSERT_FALSE(Process()) << "the power fails in the mirror";
      ASSERT_TRUE(Spi().PowerCut);
      int Boots = 0;
      while (RequestPending() && Boots < 3) {
        ++Boots;
        BootParsed(std::nullopt);
        LoadDriver();
        EXPECT_TRUE(Process() && Finish()) << "boot " << Boots << " after the cut ends";
      }
      EXPECT_FALSE(RequestPending());
      ExpectBackupsWhole();
      ExpectPrimariesUnchanged();
      if (HasFailure()) return;  // one scenario's story is enough
    }
}

using MarkerSectorCutTest = PowerCutTest;

// The mirror erases the marker sector first. Cut off inside that erase on a
// backup an earlier mirror marked, the markers can still read 0x01 over a
// sector partly erased: the request stays, and the next boot makes it whole.
TEST_F(MarkerSectorCutTest, MarkersCanReadSetOverAPartlyErasedSectorUntilTheNextBoot) {
  ASSERT_NO_FATAL_FAILURE(MirrorOnce());
  P->Core().Nv().Variables[sim::VariableKey{sim::ToU16("UpdateBackupBIOSImage"), kRequestGuid}] = {7, {2}};
  const sim::MachineState Marked = Copy(P->State());
  // The next mirror's first erase: the marker sector.
  NextBoot();
  const uint64_t Start = Flash().Part->WriteCommands;
  LoadDriver();
  ASSERT_TRUE(Process());
  uint64_t Erase = Start;
  for (const sim::SpiFlashCommand& C : Flash().Part->Log()) {
    if (C.Opcode == sim::SpiOpEraseSector) {
      ASSERT_EQ(kWindowBase + C.Address, MarkerBlockAddress);
      ++Erase;
      break;
    }
    Erase += C.Count;
  }

  const uint32_t Sector = uint32_t(MarkerBlockAddress - kWindowBase);
  bool Seen = false;
  for (uint64_t Seed = 1; Seed <= 32 && !Seen; ++Seed) {
    P.reset();
    Machine = Copy(Marked);
    BootWithCut(Erase, 30, Seed);
    LoadDriver();
    ASSERT_FALSE(Process());
    Seen = FlashAt(MarkerBlockAddress + 0x70) == 0x01 && FlashAt(MarkerBlockAddress + 0x71) == 0x01;
  }
  ASSERT_TRUE(Seen) << "some seed leaves both markers as they were";
  std::vector<uint8_t> Held(0x1000), Backup(Primaries[0].begin(), Primaries[0].begin() + 0x1000);
  Backup[0x70] = Backup[0x71] = 0x01;
  Flash().Part->Contents().Peek(Sector, Held.data(), 0x1000);
  EXPECT_NE(Held, Backup) << "the sector no longer holds the backup";
  EXPECT_TRUE(RequestPending());
  NextBoot();
  LoadDriver();
  EXPECT_TRUE(Process() && Finish());
  EXPECT_FALSE(RequestPending());
  ExpectBackupsWhole();
}

}  // namespace
}  // namespace fmtest
