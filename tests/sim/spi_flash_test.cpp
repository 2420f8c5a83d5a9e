// The simulated SPI part and controller: NOR semantics, the write-enable latch,
// the chipset's write gates, BIOS-region addressing, persistence and power cuts.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "flashmirror/spi_tables.h"
#include "sim/board/cmos.h"
#include "sim/board/spi_flash.h"
#include "sim/platform/pch_spi.h"
#include "sim/platform/platform.h"

namespace {

// The fixture boots a platform from the default profile plus a JSON overlay and drives its flash
// through the SPI controller, then inspects the part behind it. Machine carries the persistent
// state from one platform to the next, so calling Start again acts as a reset with flash and CMOS
// kept. A test that wants a fresh machine must destroy P and then clear Machine before Start. The
// controller gets a pointer to the fixture's Table, so changes to Table take effect without a
// restart. Erase and Program go through the controller and its write gates, while Byte reads the
// part directly.
class SpiFlashSimTest : public ::testing::Test {
 protected:
  void Start(const std::string& Overlay) {
    // The state has to be taken before the platform is destroyed. It also overwrites Machine, so
    // clearing Machine while P is still alive would have no effect.
    if (P) Machine = P->State();
    P.reset();
    sim::Json Data = sim::Json::parse(Overlay);
    Data["extends"] = sim::kDefaultProfile;
    P = std::make_unique<sim::Platform>(sim::ParseProfile(Data.dump(), "spi-test.json"), Machine);
    Table = MakeSpiInitTable(0x50, 3, 0x10);
    Table.BiosStartOffset = 0x400000;
    Spi().Table = &Table;
  }
  sim::PchSpiController& Spi() { return *sim::FindPchSpi(*P); }
  sim::SpiFlashBlock& Flash() { return *sim::FindSpiFlash(P->TheBoard()); }
  uint8_t Byte(uint32_t Linear) { return Flash().Part->At(Linear); }
  EFI_STATUS Erase(uint32_t Linear, uint8_t Prefix = 0, bool Atomic = true) {
    // Index 4 selects the table's erase opcode and carries no data. Prefix selects which prefix
    // opcode precedes it, and with Atomic false no prefix is sent.
    return Spi().Execute(4, Prefix, false, Atomic, false, Linear, 0, nullptr, 0);
  }
  EFI_STATUS Program(uint32_t Linear, std::vector<uint8_t> Data, uint32_t Region = 0) {
    // With Region 1, Linear is an offset into the BIOS region and the controller adds the table's
    // start offset; with 0 it is used as it stands.
    return Spi().Execute(6, 0, true, true, true, Linear, uint32_t(Data.size()), Data.data(), Region);
  }

  sim::MachineState Machine;
  std::unique_ptr<sim::Platform> P;
  SpiInitTable Table{};
};

TEST_F(SpiFlashSimTest, ProgramOnlyClearsBitsAndEraseSetsTheSector) {
  Start("{\"flash\": {\"bios_control\": 1}}");
  EXPECT_EQ(Erase(0x10000), EFI_SUCCESS);
  for (uint32_t I = 0; I < 0x1000; ++I) ASSERT_EQ(Byte(0x10000 + I), 0xFF);
  EXPECT_NE(Byte(0x11000), 0xFF) << "one 4 KiB sector only";
  EXPECT_EQ(Program(0x10000, {0xF0, 0x0F}), EFI_SUCCESS);
  // No erase lies between the two programs, so the bytes are ANDed: 0xF0 & 0x3C = 0x30 and 0x0F &
  // 0xFF = 0x0F.
  EXPECT_EQ(Program(0x10000, {0x3C, 0xFF}), EFI_SUCCESS);
  EXPECT_EQ(Byte(0x10000), 0x30);
  EXPECT_EQ(Byte(0x10001), 0x0F);
  // Without the write-enable prefix the part ignores the command.
  EXPECT_EQ(Erase(0x10000, 0, false), EFI_SUCCESS);
  EXPECT_EQ(Byte(0x10000), 0x30);
  // The second prefix of this table is enable-write-status, which does not enable an erase.
  EXPECT_EQ(Erase(0x10000, 1), EFI_SUCCESS);
  EXPECT_EQ(Byte(0x10000), 0x30);
  // The controller reported success because it did send the command; only the part's log shows
  // that it was refused.
  EXPECT_FALSE(Flash().Part->Log().back().Accepted);
}

TEST_F(SpiFlashSimTest, ASlowPartIgnoresCommandsUntilItsStatusSaysDone) {
  Start("{\"flash\": {\"bios_control\": 1}}");
  sim::SpiFlashPart& Part = *Flash().Part;
  // The erase then stays busy for two status polls and reads as done on the third.
  Part.ErasePolls = 3;
  Part.Prefix(sim::SpiOpWriteEnable);
  ASSERT_TRUE(Part.EraseSector(0x10000, false));
  EXPECT_EQ(Part.PollStatus() & 1, 1) << "first poll: still erasing";
  // The write enable is sent again so that the refusal below can only come from the busy part, not
  // from a missing latch.
  Part.Prefix(sim::SpiOpWriteEnable);
  EXPECT_FALSE(Part.EraseSector(0x20000, false)) << "a command during the erase is ignored";
  EXPECT_EQ(Part.PollStatus() & 1, 1);
  EXPECT_EQ(Part.PollStatus() & 1, 0) << "done at the third poll";
  Part.Prefix(sim::SpiOpWriteEnable);
  EXPECT_TRUE(Part.EraseSector(0x20000, false));

  // The controller waits: the next command finds the part ready, and the board's clock has moved on.
  Part.ErasePolls = 5;
  Part.ProgramPolls = 2;
  while (Part.Busy()) Part.PollStatus();
  // The counters are read after the loop has finished the earlier erase, so the differences below
  // cover only the controller's own two commands.
  unsigned PollsBefore = Spi().StatusPolls;
  uint64_t Before = P->TheBoard().NowNs();
  EXPECT_EQ(Erase(0x10000), EFI_SUCCESS);
  EXPECT_EQ(Program(0x10000, std::vector<uint8_t>(128, 0x5A)), EFI_SUCCESS);  // two program cycles
  EXPECT_EQ(Byte(0x10000 + 127), 0x5A);
  // The erase costs 5 polls and the 128 bytes go out as two 64-byte programs of 2 polls each, 9 in
  // all. The clock must advance by the same 9 poll intervals.
  EXPECT_EQ(Spi().StatusPolls - PollsBefore, 5u + 2u * 2u);
  EXPECT_EQ(P->TheBoard().NowNs() - Before, (5u + 2u * 2u) * Spi().StatusPollNs);
  unsigned Ignored = 0;
  // One log record can stand for several like commands, so refused commands are summed by Count
  // instead of counting records.
  for (auto& C : Part.Log()) Ignored += C.Accepted ? 0 : C.Count;
  EXPECT_EQ(Ignored, 1u) << "only the command sent during the first erase";
}

TEST_F(SpiFlashSimTest, WritesPassOnlyThroughAnOpenPath) {
  // In a protected range value, bit 31 turns write protection on, the upper half holds the limit
  // and the lower half the base, both in 4 KiB units. 0x82000200 covers 0x200000 to 0x200FFF and
  // so blocks the erase; 0x02000200 names the same range without protection. 0x801F0000 ends at
  // 0x1FFFF, below the target.
  struct Case {
    const char* Name;
    const char* Flash;
    const char* Smm;
    EFI_STATUS Status;
  } Cases[] = {
      {"write enable clear", "{\"bios_control\": 0}", "{}", EFI_ACCESS_DENIED},
      {"open", "{\"bios_control\": 1}", "{}", EFI_SUCCESS},
      {"SMM only, outside SMM", "{\"bios_control\": \"0x23\"}", "{}", EFI_ACCESS_DENIED},
      {"SMM only, in SMM", "{\"bios_control\": \"0x23\"}", "{\"in_smm\": true}", EFI_SUCCESS},
      {"range 2 covers it", "{\"bios_control\": 1, \"protected_ranges\": [0, 0, \"0x82000200\"]}", "{}", EFI_ACCESS_DENIED},
      {"range 0 ends below it", "{\"bios_control\": 1, \"protected_ranges\": [\"0x801F0000\"]}", "{}", EFI_SUCCESS},
      {"range without protection", "{\"bios_control\": 1, \"protected_ranges\": [\"0x02000200\"]}", "{}", EFI_SUCCESS},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case needs new flash contents, otherwise the sector erased by an earlier case would
    // already read 0xFF.
    P.reset();
    Machine = {};
    Start(std::string("{\"flash\": ") + C.Flash + ", \"smm\": " + C.Smm + "}");
    // Kept so that a denied erase can be shown to have left the byte as it was.
    uint8_t Before = Byte(0x200000);
    EXPECT_EQ(Erase(0x200000), C.Status);
    EXPECT_EQ(Byte(0x200000), C.Status == EFI_SUCCESS ? 0xFF : Before);
  }
}

TEST_F(SpiFlashSimTest, BiosRegionOffsetsFollowTheTableAsItIsNow) {
  Start("{\"flash\": {\"bios_control\": 1}}");
  Table.BiosStartOffset = 0x200000;
  EXPECT_EQ(Program(0xA20000, {0x00}, 1), EFI_SUCCESS);
  // The log holds the translated address: 0x200000 + 0xA20000 = 0xC20000. After the table changes,
  // the same offset gives 0x400000 + 0xA20000 = 0xE20000.
  EXPECT_EQ(Spi().Log.back().Linear, 0xC20000u);
  Table.BiosStartOffset = 0x400000;
  EXPECT_EQ(Program(0xA20000, {0x00}, 1), EFI_SUCCESS);
  EXPECT_EQ(Spi().Log.back().Linear, 0xE20000u);
  EXPECT_EQ(Byte(0xE20000), 0x00);
  EXPECT_EQ(Program(0xC00000, {0x00}, 1), EFI_INVALID_PARAMETER) << "beyond BiosSize";
}

TEST_F(SpiFlashSimTest, ContentsAndCmosSurviveAResetAndAPowerCutHappensOnce) {
  Start("{\"flash\": {\"bios_control\": 1, \"power_cut_after\": 3}, \"cmos\": {\"0x51\": 2}}");
  EXPECT_EQ(Erase(0x10000), EFI_SUCCESS);
  EXPECT_EQ(Erase(0x11000), EFI_SUCCESS);
  // The third write command reaches the configured cut. The controller throws only after the part
  // has carried the erase out, which the read of 0x12000 confirms.
  EXPECT_THROW(Erase(0x12000), sim::SystemReset);
  EXPECT_TRUE(Spi().PowerCut);
  EXPECT_EQ(Byte(0x12000), 0xFF) << "the command completed before the power failed";
  // The value differs from the 2 in the profile, so finding 7 after the restart proves that stored
  // CMOS wins over the profile's initial value.
  sim::ExtendedCmos(P->TheBoard())[0x51] = 7;
  Start("{\"flash\": {\"bios_control\": 1, \"power_cut_after\": 3}, \"cmos\": {\"0x51\": 2}}");
  EXPECT_EQ(Byte(0x11000), 0xFF);
  EXPECT_EQ(sim::ExtendedCmos(P->TheBoard())[0x51], 7);
  EXPECT_EQ(Erase(0x20000), EFI_SUCCESS);
  EXPECT_FALSE(Spi().PowerCut);
}

// The controller hands a program stream to the part at once; a stuck bit or a
// power cut inside the stream must act exactly as with one program at a time.
TEST_F(SpiFlashSimTest, AProgramStreamActsLikeItsProgramsOneByOne) {
  struct Case {
    const char* Name;
    const char* Flash;
    uint32_t ProgrammedBytes;  // from 0x10000 on; the rest stays erased
    uint8_t AtStuckByte;       // 0x10080 after the stream
  } Cases[] = {
      {"nothing in the way", "{\"bios_control\": 1}", 0x100, 0x00},
      {"a stuck bit", "{\"bios_control\": 1, \"stuck_bits\": [{\"address\": \"0x10080\", \"mask\": 1}]}", 0x100,
       0x01},
      {"a power cut after the third program", "{\"bios_control\": 1, \"power_cut_after\": 4}", 0xC0, 0x00},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    P.reset();
    Machine = {};
    Start(std::string("{\"flash\": ") + C.Flash + "}");
    EXPECT_EQ(Erase(0x10000), EFI_SUCCESS);
    // The byte count also tells whether the stream is cut: only a full 0x100 bytes returns
    // normally, anything less ends in a reset.
    if (C.ProgrammedBytes == 0x100) {
      EXPECT_EQ(Program(0x10000, std::vector<uint8_t>(0x100, 0x00)), EFI_SUCCESS);
    } else {
      EXPECT_THROW(Program(0x10000, std::vector<uint8_t>(0x100, 0x00)), sim::SystemReset);
    }
    // The erase counts as one command. A full stream adds 0x100 / 64 = 4 and gives 5; the cut one
    // adds 0xC0 / 64 = 3 and gives 4, the command number at which power fails.
    EXPECT_EQ(Flash().Part->WriteCommands, 1 + C.ProgrammedBytes / 64);
    for (uint32_t I = 0; I < 0x100; ++I)
      ASSERT_EQ(Byte(0x10000 + I), I == 0x80 ? C.AtStuckByte : I < C.ProgrammedBytes ? 0x00 : 0xFF) << I;
  }
}

// One record per run of like programs: address, length of each, how many.
TEST_F(SpiFlashSimTest, TheCommandLogKeepsRunsOfLikeCommands) {
  Start("{\"flash\": {\"bios_control\": 1}}");
  EXPECT_EQ(Erase(0x10000), EFI_SUCCESS);
  // The next sector in sequence extends the record of the first erase, so both appear as one run
  // with Count 2.
  EXPECT_EQ(Erase(0x11000), EFI_SUCCESS);
  EXPECT_EQ(Program(0x20000, std::vector<uint8_t>(0x10000, 0x5A)), EFI_SUCCESS);
  EXPECT_EQ(Program(0x10030, std::vector<uint8_t>(0x100, 0x5A)), EFI_SUCCESS);  // 3 x 64, 16 to the page end, 48
  EXPECT_EQ(Erase(0x10000, 0, false), EFI_SUCCESS);                           // ignored: no write enable
  struct Run {
    uint8_t Opcode;
    uint32_t Address, Length, Count;
    bool Accepted;
  };
  // The unaligned program splits at the 256-byte page: three pieces from 0x10030 reach 0x100F0, 16
  // bytes reach 0x10100 and 48 remain. The last erase gets its own record, since other runs lie
  // between it and the first and it was refused.
  std::vector<Run> Expected = {{sim::SpiOpEraseSector, 0x10000, 0, 2, true},
                               {sim::SpiOpProgram, 0x20000, 64, 1024, true},
                               {sim::SpiOpProgram, 0x10030, 64, 3, true},
                               {sim::SpiOpProgram, 0x100F0, 16, 1, true},
                               {sim::SpiOpProgram, 0x10100, 48, 1, true},
                               {sim::SpiOpEraseSector, 0x10000, 0, 1, false}};
  const auto& Log = Flash().Part->Log();
  ASSERT_EQ(Log.size(), Expected.size());
  for (size_t I = 0; I < Log.size(); ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(Log[I].Opcode, Expected[I].Opcode);
    EXPECT_EQ(Log[I].Address, Expected[I].Address);
    EXPECT_EQ(Log[I].Length, Expected[I].Length);
    EXPECT_EQ(Log[I].Count, Expected[I].Count);
    EXPECT_EQ(Log[I].Accepted, Expected[I].Accepted);
  }
  // The last program of the run starts at 0x20000 + 1023 * 64 = 0x2FFC0.
  EXPECT_EQ(Log[1].AddressOf(1023), 0x2FFC0u);
  // Two erases, 1024 programs, the five pieces of the unaligned program and the ignored erase;
  // refused commands count too.
  EXPECT_EQ(Flash().Part->CommandCount(), 2u + 1024u + 5u + 1u);
  EXPECT_EQ(Flash().Part->CommandCount(), Flash().Part->WriteCommands);
}

// Builds the flash object of a profile whose sector at 0x10000 starts as all zeros, so an erased
// byte can be told from an untouched one. Command counts write commands from 1, and Progress is a
// percentage below 100.
std::string CutInside(uint64_t Command, unsigned Progress, uint64_t Seed) {
  return "{\"bios_control\": 1, \"fill\": [{\"at\": \"0x10000\", \"size\": \"0x1000\", \"byte\": 0}], "
         "\"power_cut_inside\": {\"command\": " + std::to_string(Command) + ", \"progress\": " +
         std::to_string(Progress) + ", \"seed\": " + std::to_string(Seed) + "}}";
}

// The sector at 0x10000 after an erase cut off at Progress percent: how many
// bytes read erased, how many are unstable, and the rest still read 0x00.
TEST_F(SpiFlashSimTest, AnEraseCutOffLeavesBytesErasedUnstableOrAsTheyWere) {
  struct Case {
    unsigned Progress;
    uint64_t Seed;
  } Cases[] = {{0, 1}, {30, 1}, {30, 2}, {90, 1}};
  std::vector<std::vector<uint8_t>> Results;
  for (const Case& C : Cases) {
    SCOPED_TRACE("progress " + std::to_string(C.Progress) + ", seed " + std::to_string(C.Seed));
    P.reset();
    Machine = {};
    const std::string Profile = "{\"flash\": " + CutInside(1, C.Progress, C.Seed) + "}";
    Start(Profile);
    Flash().Part->ErasePolls = 4;  // a slow part: busy when the power fails
    EXPECT_THROW(Erase(0x10000), sim::SystemReset);
    EXPECT_TRUE(Spi().PowerCut);
    ASSERT_TRUE(Flash().Part->Log().back().Cut);

    // Kept across the reset; the latches and the busy bit are not.
    Start(Profile);
    const sim::FlashContents& Contents = Flash().Part->Contents();
    // Unstable is counted over the whole part, so the sum below also fails if the cut erase made
    // bytes outside this sector unstable.
    unsigned Erased = 0, Unstable = unsigned(Contents.Unstable().size()), Kept = 0;
    std::vector<uint8_t> Sector(0x1000);
    Contents.Peek(0x10000, Sector.data(), 0x1000);
    for (uint32_t I = 0; I < 0x1000; ++I) {
      // Unstable bytes do not read the same each time, so their value must not be counted as
      // erased or kept.
      if (Contents.UnstableIn(0x10000 + I, 1)) continue;
      Erased += Sector[I] == 0xFF;
      Kept += Sector[I] == 0x00;
    }
    EXPECT_EQ(Erased + Unstable + Kept, 0x1000u) << "a byte is erased, unstable or as it was";
    // At 30 percent, about 0.3 * 4096 = 1229 bytes are erased and 0.7 * 0.3 * 4096 = 860 are
    // unstable, each within 164. At 0 percent both shares are zero.
    const double Share = C.Progress / 100.0;
    EXPECT_NEAR(Erased, 0x1000 * Share, 0x1000 * 0.04);
    EXPECT_NEAR(Unstable, 0x1000 * (1 - Share) * Share, 0x1000 * 0.04);
    EXPECT_FALSE(Contents.UnstableIn(0, 0x10000) || Contents.UnstableIn(0x11000, 0x1000000 - 0x11000))
        << "the erase reached its own sector only";
    EXPECT_EQ(Flash().Part->ReadStatus() & 0x03, 0) << "no write-enable latch, not busy after power-on";
    EXPECT_FALSE(Flash().Part->Busy());
    Results.push_back(Sector);

    // The unstable bytes read differently over SPI too; an erase ends it.
    if (Unstable != 0) {
      uint32_t Weak = Contents.Unstable().begin()->first;
      std::set<uint8_t> Seen;
      for (int I = 0; I < 16; ++I) {
        uint8_t Byte = 0;
        EXPECT_EQ(Spi().Execute(1, 0, true, false, false, Weak, 1, &Byte, 0), EFI_SUCCESS);
        Seen.insert(Byte);
      }
      EXPECT_GT(Seen.size(), 1u);
    }
    EXPECT_EQ(Erase(0x10000), EFI_SUCCESS) << "no second cut";
    EXPECT_TRUE(Flash().Part->Contents().Unstable().empty());
    EXPECT_TRUE(Flash().Part->Contents().Matches(0x10000, nullptr, 0x1000));
  }
  // Results follows the order of Cases: entry 0 is the cut at 0 percent, and entries 1 and 2 share
  // 30 percent but differ in seed.
  EXPECT_EQ(Results[0], std::vector<uint8_t>(0x1000, 0x00)) << "cut at its start, the erase changed nothing";
  EXPECT_NE(Results[1], Results[2]) << "another seed, other bytes";
}

// A program cut off clears only some of the bits it would clear; a status
// write only some of the block-protect bits it would change. A program stream
// the controller would hand over at once stops at the cut as well.
TEST_F(SpiFlashSimTest, AProgramOrStatusWriteCutOffDidPartOfItsWork) {
  // The third program of a stream of four (command 4 after the erase), 0x0F into erased bytes.
  Start("{\"flash\": " + CutInside(4, 50, 7) + "}");
  EXPECT_EQ(Erase(0x10000), EFI_SUCCESS);
  EXPECT_THROW(Program(0x10000, std::vector<uint8_t>(0x100, 0x0F)), sim::SystemReset);
  unsigned Cleared = 0;
  for (uint32_t I = 0; I < 0x100; ++I) {
    uint8_t B = Byte(0x10000 + I);
    if (I < 0x80) ASSERT_EQ(B, 0x0F) << I;
    else if (I >= 0xC0) ASSERT_EQ(B, 0xFF) << I << ": never programmed";
    else {
      ASSERT_EQ(B & 0x0F, 0x0F) << I << ": a bit the data leaves 1 was cleared";
      // The data would clear the upper four bits in each of 64 bytes, 256 bits in all, so 50
      // percent means about 128, give or take 30. The mask also drops the high bits that integer
      // promotion sets in ~B.
      Cleared += unsigned(__builtin_popcount(~B & 0xF0));
    }
  }
  EXPECT_NEAR(Cleared, 64 * 4 * 0.5, 64 * 4 * 0.12) << "about half the bits of the cut program";

  // Block-protect bits 4:2 set, a status write of 0 cut off.
  for (unsigned Progress : {0u, 60u}) {
    SCOPED_TRACE("status write, progress " + std::to_string(Progress));
    P.reset();
    Machine = {};
    const std::string Profile = "{\"flash\": {\"bios_control\": 1, \"status\": \"0x1C\", \"power_cut_inside\": "
                                "{\"command\": 1, \"progress\": " + std::to_string(Progress) + ", \"seed\": 3}}}";
    Start(Profile);
    uint8_t Zero = 0;
    // A status write needs the second prefix, enable-write-status. It is the first write command
    // of this boot, so the cut at command 1 hits it.
    EXPECT_THROW(Spi().Execute(7, 1, true, true, true, 0, 1, &Zero, 0), sim::SystemReset);
    Start(Profile);
    uint8_t Protect = Flash().Part->ReadStatus() & 0x1C;
    if (Progress == 0) EXPECT_EQ(Protect, 0x1C);
    else EXPECT_NE(Protect, 0x1C) << "seed 3 reaches some of the three bits";
  }
}

TEST_F(SpiFlashSimTest, MalformedFlashKeysNameTheKey) {
  // Each overlay breaks one rule, such as an unknown key, a missing mask or command, a command of
  // 0, a progress of 100, or both kinds of power cut at once.
  for (const char* Bad : {"{\"flash\": {\"sise\": 1}}", "{\"flash\": {\"size\": \"0x123\"}}",
                          "{\"flash\": {\"stuck_bits\": [{\"address\": 1}]}}", "{\"cmos\": {\"0x80\": 1}}",
                          "{\"flash\": {\"power_cut_inside\": {\"progress\": 5}}}",
                          "{\"flash\": {\"power_cut_inside\": {\"command\": 0}}}",
                          "{\"flash\": {\"power_cut_inside\": {\"command\": 3, \"progress\": 100}}}",
                          "{\"flash\": {\"power_cut_after\": 2, \"power_cut_inside\": {\"command\": 3}}}"}) {
    SCOPED_TRACE(Bad);
    P.reset();
    Machine = {};
    EXPECT_THROW(Start(Bad), sim::ProfileError);
  }
}

}  // namespace
