// The flash access layer: the write window (protected ranges, BIOS write
// enable, flash-window MTRR), lazy probing and the guarded operations.
#include "tests/flashmirror/fixture.h"

namespace fmtest {
namespace {

// Every test starts its own boot through Start, because the profile differs from test to test and
// the fixture has no platform until then.
class FlashAccessTest : public FlashMirrorTest {
 protected:
  void Start(const std::string& Overlay) {
    Boot(Overlay);
    LoadDriver();
  }
  // MTRR writes as (index, value).
  std::vector<std::pair<uint32_t, uint64_t>> MtrrWrites() {
    // Indices 0x200 to 0x213 are the ten variable-range base and mask pairs. The log is
    // cumulative, so a later call returns the earlier writes again, followed by the new ones.
    std::vector<std::pair<uint32_t, uint64_t>> Out;
    for (auto& W : Brd().MsrWriteLog())
      if (W.Index >= 0x200 && W.Index < 0x214) Out.push_back({W.Index, W.Value});
    return Out;
  }
};

// The match is on the base address alone, and only within the number of pairs the CPU reports. In
// the last case 0xFE holds 0x502, whose low byte gives two pairs (0x200 to 0x203), so the matching
// base in 0x204 is out of reach.
TEST_F(FlashAccessTest, RetypesOnlyTheMtrrBasedAtTheFlashWindow) {
  struct Case {
    const char* Name;
    const char* Msrs;
    int Index;  // -1: none matches
  } Cases[] = {
      {"base 0xFF000000, type bits ignored", "\"0x200\": \"0xFF400005\", \"0x204\": \"0xFF000006\"", 0x204},
      {"base 0xFF400000 only", "\"0x200\": \"0xFF400005\", \"0x202\": \"0x6\"", -1},
      {"beyond the MTRR count", "\"0xFE\": \"0x502\", \"0x202\": \"0x6\", \"0x204\": \"0xFF000005\"", -1},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Boot saves the state of a live platform into Machine, so P has to go first or the last
    // case's state would replace the cleared one.
    P.reset();
    Machine = {};
    // 0x202 is where the default board keeps the flash window's MTRR; overriding it leaves the
    // case's own entries to decide the match.
    Start(std::string("{\"cpu\": {\"msrs\": {\"0x202\": \"0x0\", ") + C.Msrs + "}}}");
    uint64_t Flushes = Brd().CacheFlushes;
    AsDriver([] { FlashDeviceWriteEnable(); });
    auto Enable = MtrrWrites();
    AsDriver([] { FlashDeviceWriteDisable(); });
    auto All = MtrrWrites();
    // Without a match both calls leave the MTRRs alone, and the caches are not flushed either.
    if (C.Index < 0) {
      EXPECT_TRUE(All.empty());
      EXPECT_EQ(Brd().CacheFlushes, Flushes);
      continue;
    }
    ASSERT_EQ(Enable.size(), 1u);
    EXPECT_EQ(Enable[0].first, uint32_t(C.Index));
    EXPECT_EQ(Enable[0].second, 0xFF000000u) << "uncacheable while writing";
    ASSERT_EQ(All.size(), 2u);
    EXPECT_EQ(All[1].second, 0xFF000005u) << "write-protect afterwards";
    EXPECT_EQ(Brd().CacheFlushes - Flushes, 6u) << "each change between DisableCaching and EnableCaching";
  }
}

// Starts with bits 1 and 5 set, so a write that replaced the whole register would show: 0x22
// becomes 0x23 while open and 0x22 again afterwards.
TEST_F(FlashAccessTest, BiosWriteEnableIsBitZeroOnly) {
  Start("{\"flash\": {\"bios_control\": \"0x22\"}}");
  AsDriver([] { FlashDeviceWriteEnable(); });
  EXPECT_EQ(Flash().BiosControl(Brd()), 0x23);
  AsDriver([] { FlashDeviceWriteDisable(); });
  EXPECT_EQ(Flash().BiosControl(Brd()), 0x22);
}

// Bit 31 enables a range and is the only bit that may change: 0x8FFF0FF0 opens to 0x0FFF0FF0 and
// closes back to 0x8FFF0FF0. Closing sets the bit without regard to what it was before.
TEST_F(FlashAccessTest, ProtectedRangesOpenAndCloseWithoutTouchingTheThirdRegister) {
  Start("{\"flash\": {\"protected_ranges\": [\"0x8FFF0FF0\", \"0x00120034\", \"0x80AB00CD\", \"0x0\", \"0x81230456\"]}}");
  AsDriver([] { OpenProtectedRanges(); });
  EXPECT_EQ(Flash().ProtectedRange[0], 0x0FFF0FF0u);
  EXPECT_EQ(Flash().ProtectedRange[1], 0x00120034u);
  EXPECT_EQ(Flash().ProtectedRange[3], 0x0u);
  EXPECT_EQ(Flash().ProtectedRange[4], 0x01230456u);
  AsDriver([] { CloseProtectedRanges(); });
  EXPECT_EQ(Flash().ProtectedRange[0], 0x8FFF0FF0u);
  EXPECT_EQ(Flash().ProtectedRange[1], 0x80120034u) << "set even though it was clear before the open";
  EXPECT_EQ(Flash().ProtectedRange[3], 0x80000000u);
  EXPECT_EQ(Flash().ProtectedRange[4], 0x81230456u);
  EXPECT_EQ(Flash().ProtectedRange[2], 0x80AB00CDu);
  // 0xFED1F87C is the register of range 2. No entry in either map means it was not even read,
  // which the unchanged value alone would not show.
  EXPECT_EQ(Flash().RangeReads.count(0xFED1F87C), 0u);
  EXPECT_EQ(Flash().RangeWrites.count(0xFED1F87C), 0u);
  for (uint64_t R : {0xFED1F874ull, 0xFED1F878ull, 0xFED1F880ull, 0xFED1F884ull}) {
    // One read and one write for the open, and the same again for the close.
    EXPECT_EQ(Flash().RangeReads[R], 2u);
    EXPECT_EQ(Flash().RangeWrites[R], 2u);
  }
}

// The part is probed on the first call that needs it and then remembered, so the controller is
// initialised and the JEDEC ID read just once.
TEST_F(FlashAccessTest, DeviceWriteEnableDoesNotProbeButBlockWriteEnableDoes) {
  Start("{}");
  AsDriver([] { FlashDeviceWriteEnable(); });
  EXPECT_EQ(Spi().InitCalls, 0u);
  EXPECT_TRUE(Spi().Log.empty());
  AsDriver([] { FlashBlockWriteEnable(0xFFE20000); });
  EXPECT_EQ(Spi().InitCalls, 1u);
  EXPECT_EQ(Executed(sim::SpiOperationJedecId, false).size(), 1u);
  EXPECT_EQ(Executed(sim::SpiOperationWriteStatus).size(), 1u) << "EnableBlockWrite unlocks the status register";
  // Known now: the device calls reach the part.
  AsDriver([] { FlashDeviceWriteDisable(); });
  // Passing false counts the status writes whatever result they returned: one from the block
  // enable and one from this disable.
  EXPECT_EQ(Executed(sim::SpiOperationWriteStatus, false).size(), 2u);
  EXPECT_EQ(Spi().InitCalls, 1u);
}

TEST_F(FlashAccessTest, GuardedOperationsWriteAndCloseTheWindowAgain) {
  Start("{}");
  std::vector<uint8_t> Data(0x10000);
  // 7 is odd, so each run of 256 bytes holds every byte value once; byte 37 is 259 mod 256, or 3.
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = uint8_t(I * 7);
  BOOLEAN Erased = FALSE, Programmed = FALSE;
  AsDriver([&] { Erased = GuardedEraseBlock(0xFFB00000); });
  EXPECT_TRUE(Erased);
  ExpectWriteWindowClosed();
  AsDriver([&] { Programmed = GuardedProgramBlock(0xFFB00000, Data.data(), 0x10000); });
  EXPECT_TRUE(Programmed);
  ExpectWriteWindowClosed();
  EXPECT_EQ(WindowBytes(0xFFB00000, 0x10000), Data);
  // Programming over it without an erase can only clear bits: the check reports the failure.
  std::vector<uint8_t> Ones(0x10000, 0xFF);
  // Programmed is still TRUE from the call before, so the FALSE expected below has to come from
  // this one.
  AsDriver([&] { Programmed = GuardedProgramBlock(0xFFB00000, Ones.data(), 0x10000); });
  EXPECT_FALSE(Programmed);
  ExpectWriteWindowClosed();
}

// A part driver whose checks report "not complete yet" a few times before the real answer.
unsigned gIncompleteChecks = 0;
// Shared by both slow checks and counts the completing call as well, so a test has to zero it
// before each operation it measures.
unsigned gCheckCalls = 0;
// With gIncompleteChecks at 3, calls one to three return FALSE and leave Failed and Status
// untouched; the fourth goes to the real check.
BOOLEAN SlowCheckErased(uint64_t Address, BOOLEAN* Failed, EFI_STATUS* Status) {
  if (gCheckCalls++ < gIncompleteChecks) return FALSE;
  return SpiCheckErased(Address, Failed, Status);
}
BOOLEAN SlowCheckProgrammed(uint64_t Address, const uint8_t* Data, uint32_t Length, BOOLEAN* Failed,
                            EFI_STATUS* Status) {
  if (gCheckCalls++ < gIncompleteChecks) return FALSE;
  return SpiCheckProgrammed(Address, Data, Length, Failed, Status);
}

// Three incomplete answers and one real one make four calls. The erase pass runs first because the
// program pass needs the block erased.
TEST_F(FlashAccessTest, ChecksArePolledUntilTheyReportCompletion) {
  Start("{}");
  // Static because gFlashMirror.Part still points at this table after the test body has returned.
  static FlashPartInterface SlowChecks = SpiPartInterface;
  SlowChecks.CheckErased = SlowCheckErased;
  SlowChecks.CheckProgrammed = SlowCheckProgrammed;
  std::vector<uint8_t> Data(0x10000, 0x3C);
  for (bool Program : {false, true}) {
    SCOPED_TRACE(Program ? "program" : "erase");
    gIncompleteChecks = 3;
    gCheckCalls = 0;
    BOOLEAN Ok = FALSE;
    AsDriver([&] {
      const FlashPartInterface* Found = nullptr;
      // A failed ASSERT leaves only this lambda; Ok then keeps its starting FALSE and the check
      // after the run fails too.
      ASSERT_TRUE(SpiProbe(0xFF400000, &Found));
      // Part is set after the probe, and a known part is not probed again, so the guarded calls
      // use the slow table.
      gFlashMirror.Part = &SlowChecks;
      Ok = Program ? GuardedProgramBlock(0xFFB00000, Data.data(), 0x10000) : GuardedEraseBlock(0xFFB00000);
    });
    EXPECT_TRUE(Ok);
    EXPECT_EQ(gCheckCalls, 4u);
  }
  EXPECT_EQ(WindowBytes(0xFFB00000, 0x10000), Data);
  // The answer of the completing call counts: programming ones over the pattern fails.
  std::vector<uint8_t> Ones(0x10000, 0xFF);
  // The slow table and the limit of 3 are still in force from the loop; only the call count starts
  // again.
  gCheckCalls = 0;
  BOOLEAN Ok = TRUE;
  AsDriver([&] { Ok = GuardedProgramBlock(0xFFB00000, Ones.data(), 0x10000); });
  EXPECT_FALSE(Ok);
  EXPECT_EQ(gCheckCalls, 4u);
}

// A part that never reports completion ends the wait, and the operation fails.
TEST_F(FlashAccessTest, APartThatNeverCompletesFailsTheOperation) {
  Start("{}");
  static FlashPartInterface StuckChecks = SpiPartInterface;
  StuckChecks.CheckErased = SlowCheckErased;
  StuckChecks.CheckProgrammed = SlowCheckProgrammed;
  std::vector<uint8_t> Data(0x10000, 0x3C);
  for (bool Program : {false, true}) {
    SCOPED_TRACE(Program ? "program" : "erase");
    // The largest unsigned value, so no call within the poll limit gets through to the real check.
    gIncompleteChecks = ~0u;
    gCheckCalls = 0;
    BOOLEAN Ok = TRUE;
    AsDriver([&] {
      const FlashPartInterface* Found = nullptr;
      ASSERT_TRUE(SpiProbe(0xFF400000, &Found));
      gFlashMirror.Part = &StuckChecks;
      Ok = Program ? GuardedProgramBlock(0xFFB00000, Data.data(), 0x10000) : GuardedEraseBlock(0xFFB00000);
    });
    EXPECT_FALSE(Ok);
    EXPECT_EQ(gCheckCalls, FlashCompletionPollLimit);
    // Giving up on the part must still close the window, just as a completed operation does.
    ExpectWriteWindowClosed();
  }
}

// Both passes do the same work on a fresh machine, so everything except the polling cancels out
// when their times are subtracted.
TEST_F(FlashAccessTest, ASlowPartIsWaitedForAndTheClockMovesOnByItsPolls) {
  std::vector<uint8_t> Data(0x10000);
  for (size_t I = 0; I < Data.size(); ++I) Data[I] = uint8_t(I * 13);
  uint64_t Elapsed[2] = {};
  for (unsigned Slow : {0u, 1u}) {
    SCOPED_TRACE(Slow ? "slow part" : "fast part");
    P.reset();
    Machine = {};
    Start("{}");
    // Set after Start, which builds a new board; values set earlier would be lost with the old
    // one.
    Flash().Part->ErasePolls = Slow ? 4 : 0;
    Flash().Part->ProgramPolls = Slow ? 3 : 0;
    uint64_t Before = Brd().NowNs();
    BOOLEAN Erased = FALSE, Programmed = FALSE;
    AsDriver([&] {
      Erased = GuardedEraseBlock(0xFFB00000);
      Programmed = GuardedProgramBlock(0xFFB00000, Data.data(), 0x10000);
    });
    Elapsed[Slow] = Brd().NowNs() - Before;
    EXPECT_TRUE(Erased);
    EXPECT_TRUE(Programmed);
    EXPECT_EQ(WindowBytes(0xFFB00000, 0x10000), Data);
    for (auto& C : Flash().Part->Log()) EXPECT_TRUE(C.Accepted) << "a command reached the part while it was busy";
    EXPECT_FALSE(Flash().Part->Busy());
    // 16 sector erases; the 64 KiB program goes to the part in 1024 cycles of 64 bytes.
    EXPECT_EQ(Spi().StatusPolls, Slow ? 16u * 4u + 1024u * 3u : 0u);
    ExpectWriteWindowClosed();
  }
  // 16 * 4 erase polls and 1024 * 3 program polls make 3136, each moving the clock on by
  // StatusPollNs.
  EXPECT_EQ(Elapsed[1] - Elapsed[0], uint64_t(16 * 4 + 1024 * 3) * Spi().StatusPollNs);
}

// An unknown JEDEC ID leaves Part null. The guarded calls report FALSE and still close the window,
// while the plain FlashErase returns EFI_NOT_FOUND.
TEST_F(FlashAccessTest, WithNoRecognisedPartNothingIsDispatched) {
  Start("{\"flash\": {\"jedec_id\": \"0x123456\"}}");
  std::vector<uint8_t> Data(0x10000, 0);
  // The results start at their success values, so a call that never ran would fail the checks
  // below.
  BOOLEAN Erased = TRUE, Programmed = TRUE;
  EFI_STATUS Status = EFI_SUCCESS;
  AsDriver([&] {
    Erased = GuardedEraseBlock(0xFFB00000);
    Programmed = GuardedProgramBlock(0xFFB00000, Data.data(), 0x10000);
    Status = FlashErase(0xFFB00000);
  });
  EXPECT_FALSE(Erased);
  EXPECT_FALSE(Programmed);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  EXPECT_EQ(gFlashMirror.Part, nullptr);
  EXPECT_TRUE(Executed(sim::SpiOperationEraseSector).empty());
  EXPECT_TRUE(Executed(sim::SpiOperationProgram).empty());
  ExpectWriteWindowClosed();
}

}  // namespace
}  // namespace fmtest
