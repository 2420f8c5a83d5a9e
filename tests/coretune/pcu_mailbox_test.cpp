// The PCU mailbox operations on both transports: the ready wait, the command
// and data words sent, the read-back check, and the S3 record of a write.
#include "sim/board/pcu_mailbox.h"

#include "coretune/registers.h"
#include "sim/board/chipset.h"
#include "tests/common/coretune_fixture.h"

namespace coretune_test {
namespace {

// Transport numbers as the mailbox calls take them. The parameterized suite below runs once with
// each, so a difference between the two has to be spelled out in the test body.
constexpr uint32_t kMmio = 1;
constexpr uint32_t kMsr = 2;
// Seed for output words. A failing call has to leave it in place, so a stray store shows up even
// when the value stored is zero.
constexpr uint32_t kUntouched = 0xA5A5A5A5;

class PcuMailboxTest : public CoreTuneFixture, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    CoreTuneFixture::SetUp();
    Boot(sim::kDefaultProfile);
    PrepareDriverState();
  }
  uint32_t Transport() const { return GetParam(); }
  sim::PcuMailbox& Mailbox() { return *sim::FindPcuMailbox(Board()); }

  // Result starts as EFI_ABORTED, which no test here expects, so a driver call that never ran
  // cannot pass for a success or for an expected error.
  EFI_STATUS Write(uint32_t Command, uint32_t Data, uint32_t* Status) {
    EFI_STATUS Result = EFI_ABORTED;
    AsDriver([&] { Result = PcuMailboxWrite(Transport(), Command, Data, Status); });
    return Result;
  }
  EFI_STATUS Read(uint32_t Command, uint32_t* Data, uint32_t* Status) {
    EFI_STATUS Result = EFI_ABORTED;
    AsDriver([&] { Result = PcuMailboxRead(Transport(), Command, Data, Status); });
    return Result;
  }
};

// A write reports the completion byte alone on both transports, unlike a read on transport 1. The
// size assertion comes first because indexing an empty log would be undefined.
TEST_P(PcuMailboxTest, WriteSendsDataAndCommandWithTheRunBit) {
  Mailbox().SetCompletion(0x16, 0x5A);
  uint32_t Status = kUntouched;
  ASSERT_EQ(Write(0x00000016, 0x12345678, &Status), EFI_SUCCESS);
  ASSERT_EQ(Mailbox().Log().size(), 1u);
  const sim::PcuMailboxCommand& C = Mailbox().Log()[0];
  EXPECT_EQ(C.Transport, Transport());
  EXPECT_EQ(C.Command, 0x80000016u);  // the run bit is set even when the caller left it out
  EXPECT_EQ(C.DataSent, 0x12345678u);
  EXPECT_EQ(Status, 0x5Au);  // the completion code only
}

// With command 0x80000015 the whole interface word and the bare completion code are both 0x01,
// since command bits 30:8 are zero. ReadOnTransport1ReportsTheWholeInterfaceWord uses a command
// that tells the two apart.
TEST_P(PcuMailboxTest, ReadReturnsTheReplyAndTheCompletion) {
  Mailbox().SetReply(0x80000015, 0xCAFEF00D, 0x01);
  uint32_t Data = 0x11112222, Status = kUntouched;
  ASSERT_EQ(Read(0x80000015, &Data, &Status), EFI_SUCCESS);
  EXPECT_EQ(Data, 0xCAFEF00Du);
  ASSERT_EQ(Mailbox().Log().size(), 1u);
  if (Transport() == kMmio) {
    // Transport 1 hands back the whole interface word and sends no data with a read.
    EXPECT_EQ(Status, 0x00000001u);
    EXPECT_EQ(Mailbox().DataWrites, 0u);
  } else {
    EXPECT_EQ(Status, 0x01u);
    EXPECT_EQ(Mailbox().Log()[0].DataSent, 0x11112222u);  // the caller's word goes along
  }
}

// The wait gives up before any data or command word goes out, so a stuck unit never sees half a
// request. Both outputs keep their seeds.
TEST_P(PcuMailboxTest, FlagThatNeverClearsTimesOutAfter1000PollsWithoutSending) {
  Mailbox().NeverIdle = true;
  uint64_t TimerReads = Board().TheChipset().PmTimerReads;
  uint32_t Status = kUntouched;
  EXPECT_EQ(Write(0x80000027, 0x1515, &Status), EFI_TIMEOUT);
  // The counter adds up over calls, so the exact count is checked before the read below spends
  // polls of its own.
  EXPECT_EQ(Mailbox().FlagReads, 1000u);
  // Every poll waits on the PM timer: at least a start reading and one more.
  EXPECT_GE(Board().TheChipset().PmTimerReads - TimerReads, 2000u);
  EXPECT_TRUE(Mailbox().Log().empty());
  EXPECT_EQ(Mailbox().DataWrites, 0u);
  EXPECT_EQ(Status, kUntouched);

  uint32_t Data = kUntouched;
  EXPECT_EQ(Read(0x80000015, &Data, &Status), EFI_TIMEOUT);
  EXPECT_EQ(Data, kUntouched);
  EXPECT_TRUE(Mailbox().Log().empty());
}

// The stall follows the poll even when that poll finds the flag clear. Booting reads the PM timer
// too, hence the difference from a starting count instead of an absolute number.
TEST_P(PcuMailboxTest, IdleUnitStillCostsOneTimedPollBeforeTheCommand) {
  uint32_t Status;
  uint64_t TimerReads = Board().TheChipset().PmTimerReads;
  ASSERT_EQ(Write(0x80000027, 0, &Status), EFI_SUCCESS);
  const sim::PcuMailboxCommand& C = Mailbox().Log()[0];
  EXPECT_EQ(C.FlagReadsBefore, 1u);
  EXPECT_GE(C.TimerReadsBefore - TimerReads, 2u);  // the 1-microsecond stall after that one poll
}

TEST_P(PcuMailboxTest, BusyUnitIsWaitedForBeforeTheCommand) {
  Mailbox().InitialBusyPolls = 37;
  uint32_t Status;
  ASSERT_EQ(Write(0x80000027, 0, &Status), EFI_SUCCESS);
  // 37 polls find the unit busy and the 38th finds it idle; only then may the command go out.
  EXPECT_EQ(Mailbox().Log()[0].FlagReadsBefore, 38u);
  EXPECT_EQ(Mailbox().CommandsWhileBusy, 0u);
}

// After a command both mailbox words are read again and compared with the first reading. A change
// in one word alone is accepted; a change in both turns the result into EFI_INVALID_PARAMETER.
TEST_P(PcuMailboxTest, ReadBackCheckRejectsOnlyWhenBothWordsMove) {
  struct Case {
    sim::PcuReadBackDrift Drift;
    EFI_STATUS Expected;
  } Cases[] = {
      {sim::PcuReadBackDrift::None, EFI_SUCCESS},
      {sim::PcuReadBackDrift::Data, EFI_SUCCESS},
      {sim::PcuReadBackDrift::Interface, EFI_SUCCESS},
      {sim::PcuReadBackDrift::Both, EFI_INVALID_PARAMETER},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(int(C.Drift));
    // All cases share one mailbox, so each pass sets the drift and the reply again.
    Mailbox().Drift = C.Drift;
    Mailbox().SetReply(0x80000015, 0x600D, 0x00);
    uint32_t Data = kUntouched, Status = kUntouched;
    EXPECT_EQ(Read(0x80000015, &Data, &Status), C.Expected);
    if (C.Expected == EFI_SUCCESS) {
      EXPECT_EQ(Data, 0x600Du);  // the first reading
      // Masked because a read on transport 1 returns the whole interface word, of which only the
      // low byte is the completion code.
      EXPECT_EQ(Status & 0xFF, 0u);
    } else {
      // Outputs are stored only after the check has passed, so a rejected read hands back neither
      // word.
      EXPECT_EQ(Data, kUntouched);
      EXPECT_EQ(Status, kUntouched);
    }
    // A successful read has overwritten the seed; it is put back so the write is judged on its
    // own.
    Status = kUntouched;
    EXPECT_EQ(Write(0x80000016, 1, &Status), C.Expected);
    if (C.Expected != EFI_SUCCESS) {
      EXPECT_EQ(Status, kUntouched);
    }
  }
}

// Without this instantiation none of the TEST_P bodies above would run. The lambda gives each run
// a readable suffix in place of an index.
INSTANTIATE_TEST_SUITE_P(BothTransports, PcuMailboxTest, ::testing::Values(kMmio, kMsr),
                         [](const auto& Info) { return Info.param == kMmio ? "Mchbar" : "Msr150"; });

// For tests that name the transport themselves or call an operation that takes none, and so should
// not run twice.
class PcuMailboxPlainTest : public CoreTuneFixture {
 protected:
  void SetUp() override {
    CoreTuneFixture::SetUp();
    Boot(sim::kDefaultProfile);
    PrepareDriverState();
  }
};

// Only transports 1 and 2 exist; the operations refuse any other number
// before touching either register.
TEST_F(PcuMailboxPlainTest, OtherTransportsAreRefusedWithoutAnyAccess) {
  sim::PcuMailbox& M = *sim::FindPcuMailbox(Board());
  // 0 and 3 sit just outside the valid pair, and the largest value catches a check that tests only
  // one end.
  for (uint32_t Transport : {0u, 3u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(Transport);
    uint32_t Data = kUntouched, Status = kUntouched;
    AsDriver([&] {
      EXPECT_EQ(WaitPcuMailboxReady(Transport), EFI_INVALID_PARAMETER);
      EXPECT_EQ(PcuMailboxWrite(Transport, 0x80000027, 1, &Status), EFI_INVALID_PARAMETER);
      EXPECT_EQ(PcuMailboxRead(Transport, 0x80000015, &Data, &Status), EFI_INVALID_PARAMETER);
    });
    EXPECT_EQ(Data, kUntouched);
    EXPECT_EQ(Status, kUntouched);
  }
  // Checked after the loop, so one poll or command from any of the three numbers fails the test.
  EXPECT_EQ(M.FlagReads, 0u);
  EXPECT_TRUE(M.Log().empty());
}

// 0x80002A03 with the run bit dropped and its low byte replaced by completion 0x07 gives
// 0x00002A07.
TEST_F(PcuMailboxPlainTest, ReadOnTransport1ReportsTheWholeInterfaceWord) {
  sim::FindPcuMailbox(Board())->SetReply(0x80002A03, 0x40, 0x07);
  uint32_t Data = 0, Status = 0;
  AsDriver([&] { EXPECT_EQ(PcuMailboxRead(kMmio, 0x80002A03, &Data, &Status), EFI_SUCCESS); });
  EXPECT_EQ(Data, 0x40u);
  EXPECT_EQ(Status, 0x00002A07u);  // command bits 30:8 with the completion code, run bit clear
}

// Recording sends nothing at once: the log holds a single command after the replay. The data entry
// must precede the command entry, because the command word carries the run bit that starts the
// unit.
TEST_F(PcuMailboxPlainTest, RecordedWriteReplaysWaitDataThenCommand) {
  uint32_t MchBar = Board().MchBar();
  EFI_STATUS Status = EFI_ABORTED;
  AsDriver([&] { Status = RecordPcuMailboxWrite(0x80000609, 0x85000000); });
  EXPECT_EQ(Status, EFI_SUCCESS);
  const auto& E = BootScript().Entries;
  ASSERT_EQ(E.size(), 3u);
  EXPECT_EQ(E[0].Opcode, EFI_BOOT_SCRIPT_MEM_POLL_OPCODE);
  EXPECT_EQ(E[0].Width, EfiBootScriptWidthUint32);
  EXPECT_EQ(E[0].Address, MchBar + 0x5DA4u);
  EXPECT_EQ(E[0].Mask, 0x80000000u);
  EXPECT_EQ(E[0].Value, 0u);
  // The recorded poll has the same budget as the live wait: up to 1000 tries, 1 microsecond apart,
  // until bit 31 reads 0.
  EXPECT_EQ(E[0].Microseconds, 1u);
  EXPECT_EQ(E[0].Polls, 1000u);
  EXPECT_EQ(E[1].Opcode, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE);
  EXPECT_EQ(E[1].Address, MchBar + 0x5DA0u);
  EXPECT_EQ(E[1].Values, std::vector<uint64_t>{0x85000000});
  EXPECT_EQ(E[2].Opcode, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE);
  EXPECT_EQ(E[2].Address, MchBar + 0x5DA4u);
  EXPECT_EQ(E[2].Values, std::vector<uint64_t>{0x80000609});
  for (const auto& Entry : E) EXPECT_EQ(Entry.Table, 0u);

  // Replayed on resume, the unit receives the same command.
  sim::PcuMailbox& M = *sim::FindPcuMailbox(Board());
  auto Result = BootScript().Replay(Board());
  EXPECT_TRUE(Result.Problems.empty());
  ASSERT_EQ(M.Log().size(), 1u);
  EXPECT_EQ(M.Log()[0].Command, 0x80000609u);
  EXPECT_EQ(M.Log()[0].DataSent, 0x85000000u);
}

TEST_F(PcuMailboxPlainTest, RecordingWithoutBootScriptReportsNotFound) {
  // Cleared after set-up has prepared the driver state, so the recording call itself meets the
  // null pointer and has to report it.
  gCoreTune.BootScriptSave = nullptr;
  EFI_STATUS Status = EFI_ABORTED;
  AsDriver([&] { Status = RecordPcuMailboxWrite(0x80000609, 0); });
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  EXPECT_TRUE(BootScript().Entries.empty());
}

}  // namespace
}  // namespace coretune_test
