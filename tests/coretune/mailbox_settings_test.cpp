// The command-09 settings (fixed, all-ones and the measured ratio) and the
// command-27 setting: the commands the unit receives, in order, and what the
// S3 boot script replays.
#include "coretune/registers.h"
#include "sim/board/pcu_mailbox.h"
#include "tests/common/coretune_fixture.h"

namespace coretune_test {
namespace {

// Compares two views of the same work: the commands the simulated unit logged and the ones the S3
// boot script would replay, both reduced to command and data pairs. Commands() reads the first and
// Recorded() rebuilds the second from groups of three script records. RunCommand09 sets the mode
// and calls the driver, and for the measured mode SetCounters must have queued the replies
// beforehand. BootClass0 starts a new board, which is what keeps the logs of successive cases
// apart.
struct Sent {
  uint32_t Command;
  uint32_t Data;
  bool operator==(const Sent&) const = default;
};
// Lets GoogleTest print a failed comparison in hex instead of as raw bytes.
std::ostream& operator<<(std::ostream& Out, const Sent& S) {
  return Out << "{" << sim::Hex(S.Command) << ", " << sim::Hex(S.Data) << "}";
}

class MailboxSettingsTest : public CoreTuneFixture {
 protected:
  // A part of processor class 0 (signature class 0x306D0), where command 09 runs.
  void BootClass0() {
    Boot("ultrabook-306d4");
    PrepareDriverState();
  }
  sim::PcuMailbox& Mailbox() { return *sim::FindPcuMailbox(Board()); }
  std::vector<Sent> Commands() {
    std::vector<Sent> List;
    for (const auto& C : Mailbox().Log()) List.push_back({C.Command, C.DataSent});
    return List;
  }
  // The (command, data) pairs the S3 script replays, from its mailbox records.
  std::vector<Sent> Recorded() {
    std::vector<Sent> List;
    const auto& E = BootScript().Entries;
    uint32_t MchBar = Board().MchBar();
    // One replayed command takes three records: wait for the mailbox, write the data, then write
    // the command. The I + 2 form also copes with an empty script, where size() - 2 would wrap
    // around.
    for (size_t I = 0; I + 2 < E.size(); I += 3) {
      EXPECT_EQ(E[I].Opcode, EFI_BOOT_SCRIPT_MEM_POLL_OPCODE);
      EXPECT_EQ(E[I + 1].Address, MchBar + 0x5DA0u);
      EXPECT_EQ(E[I + 2].Address, MchBar + 0x5DA4u);
      List.push_back({uint32_t(E[I + 2].Values.at(0)), uint32_t(E[I + 1].Values.at(0))});
    }
    // Catches a trailing incomplete group, which the loop above skips silently.
    EXPECT_EQ(E.size() % 3, 0u);
    return List;
  }
  EFI_STATUS RunCommand09(uint8_t Mode) {
    Policy().Config->Command09Mode = Mode;
    EFI_STATUS Status = EFI_ABORTED;
    AsDriver([&] { Status = ProgramCommand09Settings(); });
    return Status;
  }
  // Counter A and B as the unit reports them in the first and second sample.
  void SetCounters(uint64_t A1, uint64_t A2, uint64_t B1, uint64_t B2, uint32_t Fallback) {
    // Each 64-bit counter is read as two 32-bit halves, and each half is read once per sample, so
    // every command gets two queued replies in sample order.
    auto Pair = [](uint64_t First, uint64_t Second, bool High) {
      unsigned Shift = High ? 32 : 0;
      return std::vector<sim::PcuMailboxReply>{{uint32_t(First >> Shift), 0, true},
                                               {uint32_t(Second >> Shift), 0, true}};
    };
    Mailbox().SetReplies(0x80000109, Pair(A1, A2, false));
    Mailbox().SetReplies(0x80000209, Pair(A1, A2, true));
    Mailbox().SetReplies(0x80000309, Pair(B1, B2, false));
    Mailbox().SetReplies(0x80000409, Pair(B1, B2, true));
    Mailbox().SetReply(0x80000509, Fallback);
  }
};

TEST_F(MailboxSettingsTest, FixedModesSendOneRecordedCommand) {
  struct Case {
    uint8_t Mode;
    Sent Expected;
  } Cases[] = {{0, {0x80000609, 0x85000000}}, {1, {0x80000909, 0xFFFFFFFF}}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(int(C.Mode));
    BootClass0();
    EXPECT_EQ(RunCommand09(C.Mode), EFI_SUCCESS);
    EXPECT_EQ(Commands(), std::vector<Sent>{C.Expected});
    EXPECT_EQ(Recorded(), std::vector<Sent>{C.Expected});
  }
}

TEST_F(MailboxSettingsTest, ModeAbove2IsUnsupportedAndSendsNothing) {
  BootClass0();
  EXPECT_EQ(RunCommand09(3), EFI_UNSUPPORTED);
  EXPECT_EQ(RunCommand09(255), EFI_UNSUPPORTED);
  EXPECT_TRUE(Mailbox().Log().empty());
  EXPECT_TRUE(BootScript().Entries.empty());
}

TEST_F(MailboxSettingsTest, OtherProcessorClassesSendNothing) {
  Boot(sim::kDefaultProfile);  // signature 0x306C3: class 1
  PrepareDriverState();
  // Mode 3 succeeds here although class 0 rejects it: the class is checked before the mode.
  for (uint8_t Mode : {0, 1, 2, 3}) {
    SCOPED_TRACE(int(Mode));
    EXPECT_EQ(RunCommand09(Mode), EFI_SUCCESS);
  }
  EXPECT_TRUE(Mailbox().Log().empty());
  EXPECT_TRUE(BootScript().Entries.empty());
}

TEST_F(MailboxSettingsTest, MeasuredPathSendsTheWholeSequence) {
  BootClass0();
  // The ratio is (B2 - B1) * 2^29 / (A2 - A1), here 3 * 2^29 / 2^29 = 3. A1 and A2 differ only in
  // the low half, but the values lie above 32 bits, so both halves are exercised.
  SetCounters(0x100000000, 0x120000000, 0x5, 0x8, 0x77);  // A2 - A1 = 2^29, B2 - B1 = 3
  EXPECT_EQ(RunCommand09(2), EFI_SUCCESS);
  std::vector<Sent> Expected = {
      {0x80000709, 1}, {0x80000009, 0}, {0x80000109, 0}, {0x80000209, 0}, {0x80000309, 0},
      {0x80000409, 0}, {0x80000009, 0}, {0x80000109, 0}, {0x80000209, 0}, {0x80000309, 0},
      {0x80000409, 0}, {0x80000509, 0}, {0x80000609, 3}, {0x80000709, 0}, {0x80000809, 120000000},
  };
  // Reads on transport 1 leave the data register alone: what the log shows as
  // sent with them is whatever the previous command left there.
  std::vector<Sent> Got = Commands();
  ASSERT_EQ(Got.size(), Expected.size());
  for (size_t I = 0; I < Got.size(); ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(Got[I].Command, Expected[I].Command);
    // The second byte tells the commands apart, and 01 to 05 are the reads.
    bool IsRead = (Got[I].Command & 0xFF00) >= 0x100 && (Got[I].Command & 0xFF00) <= 0x500;
    if (!IsRead) {
      EXPECT_EQ(Got[I].Data, Expected[I].Data);
    }
  }
  // Only the results are recorded. The start command, the sampling and the reads are missing from
  // the script, so resume repeats the ratio of this boot without measuring again.
  EXPECT_EQ(Recorded(), (std::vector<Sent>{{0x80000609, 3}, {0x80000709, 0}, {0x80000809, 120000000}}));
  EXPECT_EQ(Core().StalledMicroseconds, 22000u);
}

TEST_F(MailboxSettingsTest, MeasuredRatioIsSignedAndFallsBackWhenZero) {
  struct Case {
    const char* Name;
    uint64_t A1, A2, B1, B2;
    uint32_t Expected;
  } Cases[] = {
      {"B up 3 over 2^29", 0, 1ull << 29, 100, 103, 3},
      {"B down 1 over 2^30 truncates to 0: fallback", 0, 1ull << 30, 100, 99, 0x77},
      {"A unchanged: fallback", 0xDEAD, 0xDEAD, 1, 1000, 0x77},
      {"B down 4 over 2^29: negative ratio", 0, 1ull << 29, 10, 6, 0xFFFFFFFC},
      {"counter A wraps", 0xFFFFFFFFFFFFFFF0ull, 0x10, 0, 3, 0x03000000},  // (3 << 29) / 0x20
      {"counter B wraps", 0, 1ull << 29, 0xFFFFFFFFFFFFFFFFull, 1, 2},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    BootClass0();
    SetCounters(C.A1, C.A2, C.B1, C.B2, 0x77);
    EXPECT_EQ(RunCommand09(2), EFI_SUCCESS);
    ASSERT_EQ(Recorded().size(), 3u);
    EXPECT_EQ(Recorded()[0], (Sent{0x80000609, C.Expected}));
  }
}

TEST_F(MailboxSettingsTest, FailingCallEndsTheSequenceWithItsStatus) {
  BootClass0();
  SetCounters(0, 1ull << 29, 0, 3, 0);
  Mailbox().Drift = sim::PcuReadBackDrift::Both;  // every answer moves: the read-back check fails
  EXPECT_EQ(RunCommand09(2), EFI_INVALID_PARAMETER);
  // The first command did reach the unit, but its failed check stops everything after it,
  // including the commands that would be recorded.
  EXPECT_EQ(Commands(), (std::vector<Sent>{{0x80000709, 1}}));
  EXPECT_TRUE(BootScript().Entries.empty());

  BootClass0();
  Mailbox().NeverIdle = true;
  // The wait for an idle mailbox comes before the send, so nothing is logged, and a command that
  // was not sent must not be recorded for resume either.
  EXPECT_EQ(RunCommand09(0), EFI_TIMEOUT);
  EXPECT_TRUE(Mailbox().Log().empty());
  EXPECT_TRUE(BootScript().Entries.empty());
}

TEST_F(MailboxSettingsTest, Command27DataBySetting) {
  struct Case {
    uint8_t Setting;
    uint32_t Data;
  } Cases[] = {{1, 0x1515}, {2, 0x1F1F}, {3, 0x2929}, {4, 0x3333}, {5, 0}, {7, 0}, {255, 0}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(int(C.Setting));
    BootClass0();
    Policy().Config->Mailbox27Setting = C.Setting;
    AsDriver([&] { ProgramCommand27Setting(Policy().Config); });
    EXPECT_EQ(Commands(), (std::vector<Sent>{{0x80000027, C.Data}}));
    EXPECT_TRUE(BootScript().Entries.empty());  // not replayed on resume
  }
}

TEST_F(MailboxSettingsTest, Command27OnlyOnSignatureClass306D0WithASetting) {
  BootClass0();
  Policy().Config->Mailbox27Setting = 0;
  AsDriver([&] { ProgramCommand27Setting(Policy().Config); });
  EXPECT_TRUE(Mailbox().Log().empty());

  for (uint32_t Signature : {0x306C3u, 0x40651u, 0x40661u}) {
    SCOPED_TRACE(sim::Hex(Signature));
    BootClass0();
    // Copies the whole leaf and changes only the signature, so the class is the sole difference
    // from a board where setting 1 is sent. The change comes after PrepareDriverState, so the
    // driver has to look at the signature when it is called.
    sim::CpuidValue Leaf1 = Board().Cpuid(CPUID_VERSION_INFO, -1);
    Leaf1.Eax = Signature;
    SetCpuid(CPUID_VERSION_INFO, Leaf1);
    Policy().Config->Mailbox27Setting = 1;
    AsDriver([&] { ProgramCommand27Setting(Policy().Config); });
    EXPECT_TRUE(Mailbox().Log().empty());
  }
}

}  // namespace
}  // namespace coretune_test
