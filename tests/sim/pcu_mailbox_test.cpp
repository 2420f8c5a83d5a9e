// The PCU mailbox device and the P-state MSRs of the board model: replies from
// the profile, busy time, misuse that real silicon would not forgive, and the
// read-only and lock bits the drivers must live with.
#include "sim/board/pcu_mailbox.h"

#include <gtest/gtest.h>

#include "tests/common/sim_fixture.h"

namespace {

// The registers sit at fixed offsets from this base, so data is at 0xFED15DA0 and the interface
// four bytes above it at 0xFED15DA4; the profile must map the window at the same base.
constexpr uint64_t kMchBar = 0xFED10000;
constexpr uint64_t kData = kMchBar + 0x5DA0;
constexpr uint64_t kInterface = kMchBar + 0x5DA4;

// Splices the key in before the last closing brace of the minimal profile. This needs that profile
// to be a non-empty object, as the leading comma would otherwise be invalid JSON, and Mailbox to
// be a complete JSON value.
std::string WithMailbox(const std::string& Mailbox) {
  std::string P = simtest::MinimalProfile();
  return P.substr(0, P.rfind('}')) + ", \"pcu_mailbox\": " + Mailbox + "}";
}

TEST(PcuMailboxModel, ProfileRepliesAndBusyTimeOnTheMemoryMappedTransport) {
  auto P = simtest::MakePlatform(WithMailbox(R"({"busy_polls": 2, "replies": {
      "0x80000509": {"data": "0x1234", "completion": 3},
      "0x109": [{"data": 1}, {"data": 2}]}})"));
  sim::Board& B = P->TheBoard();
  // Data goes first because the interface write, with run bit 31 set, starts the command and the
  // log takes the data word as sent with it.
  B.WriteMmio(kData, 4, 0xAAAA);
  B.WriteMmio(kInterface, 4, 0x80000509);
  EXPECT_EQ(B.ReadMmio(kInterface, 4), 0x80000509u);  // busy, twice
  EXPECT_EQ(B.ReadMmio(kInterface, 4), 0x80000509u);
  // 0x80000509 becomes 0x00000503: the run bit clears, the command byte 0x09 gives way to
  // completion code 3, and the 0x05 above it stays.
  EXPECT_EQ(B.ReadMmio(kInterface, 4), 0x00000503u);  // done: completion code in the low byte
  EXPECT_EQ(B.ReadMmio(kData, 4), 0x1234u);

  // A sequence is used one reply per command; its last reply repeats. The key's
  // run bit does not matter.
  for (uint32_t Expected : {1u, 2u, 2u}) {
    B.WriteMmio(kInterface, 4, 0x80000109);
    // With busy_polls at 2, two reads see the command busy and the third sees it done, so the data
    // read afterwards is the reply.
    for (int I = 0; I < 3; ++I) B.ReadMmio(kInterface, 4);
    EXPECT_EQ(B.ReadMmio(kData, 4), Expected);
  }
  sim::PcuMailbox& M = *sim::FindPcuMailbox(B);
  // One 0x509 command and three 0x109 commands; polling reads add no entries.
  ASSERT_EQ(M.Log().size(), 4u);
  EXPECT_EQ(M.Log()[0].Command, 0x80000509u);
  EXPECT_EQ(M.Log()[0].DataSent, 0xAAAAu);
  EXPECT_EQ(M.Log()[0].DataReply, 0x1234u);
  EXPECT_EQ(M.Log()[0].Completion, 3);
  EXPECT_EQ(M.Log()[0].Transport, 1u);
  EXPECT_TRUE(B.Faults().empty());
}

TEST(PcuMailboxModel, MsrTransportCarriesBothWords) {
  auto P = simtest::MakePlatform(WithMailbox(R"({"replies": {"0x80000015": {"data": "0xBEEF", "completion": 1}}})"));
  sim::Board& B = P->TheBoard();
  // A single write carries the interface word in the upper 32 bits and the data word in the lower
  // 32, so no separate data write comes first.
  B.WriteMsr(0x150, 0x80000015ull << 32 | 0x77);
  // No busy_polls is given, so the first read is already the reply: completion 1 above, 0xBEEF
  // below.
  EXPECT_EQ(B.ReadMsr(0x150), 0x00000001ull << 32 | 0xBEEF);
  sim::PcuMailbox& M = *sim::FindPcuMailbox(B);
  ASSERT_EQ(M.Log().size(), 1u);
  EXPECT_EQ(M.Log()[0].Transport, 2u);
  EXPECT_EQ(M.Log()[0].DataSent, 0x77u);
}

TEST(PcuMailboxModel, CommandWhileBusyIsAFault) {
  auto P = simtest::MakePlatform(WithMailbox(R"({"never_idle": true})"));
  sim::Board& B = P->TheBoard();
  // With never_idle the run bit reads as set before a command was ever sent.
  EXPECT_EQ(B.ReadMmio(kInterface, 4) >> 31, 1u);
  // The command is dropped, not queued: it leaves no log entry, only a count and one fault.
  B.WriteMmio(kInterface, 4, 0x80000027);
  EXPECT_TRUE(sim::FindPcuMailbox(B)->Log().empty());
  EXPECT_EQ(sim::FindPcuMailbox(B)->CommandsWhileBusy, 1u);
  ASSERT_EQ(B.Faults().size(), 1u);
  EXPECT_NE(B.Faults()[0].find("PCU mailbox written while busy"), std::string::npos);
}

TEST(PcuMailboxModel, ReadBackDriftMovesTheChosenWordsOverTime) {
  auto P = simtest::MakePlatform(WithMailbox(R"({"read_back_drift": "both"})"));
  sim::Board& B = P->TheBoard();
  B.WriteMmio(kInterface, 4, 0x80000015);
  uint64_t Interface = B.ReadMmio(kInterface, 4), Data = B.ReadMmio(kData, 4);
  // Drift depends on simulated time, so the clock must move between the baseline reads and the
  // comparisons.
  B.AdvanceNs(10000);
  EXPECT_NE(B.ReadMmio(kInterface, 4), Interface);
  EXPECT_NE(B.ReadMmio(kData, 4), Data);
  EXPECT_EQ((B.ReadMmio(kInterface, 4) >> 31) & 1, 0u);  // drift never fakes the busy flag
}

TEST(PcuMailboxModel, MalformedProfileNamesTheKey) {
  struct Case {
    const char* Mailbox;
    const char* Key;
  } Cases[] = {
      {R"({"bogus": 1})", "pcu_mailbox.bogus"},
      {R"({"read_back_drift": "sometimes"})", "pcu_mailbox.read_back_drift"},
      {R"({"replies": {"0x15": {"completion": 256}}})", "pcu_mailbox.replies.0x15.completion"},
      {R"({"replies": {"0x15": {"data": "0x100000000"}}})", "pcu_mailbox.replies.0x15.data"},
      {R"({"replies": {"0x15": {"value": 1}}})", "pcu_mailbox.replies.0x15.value"},
      {R"({"replies": {"0x15": []}})", "pcu_mailbox.replies.0x15"},
      {R"({"replies": {"fifteen": {"data": 1}}})", "pcu_mailbox.replies.fifteen"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Mailbox);
    try {
      simtest::MakePlatform(WithMailbox(C.Mailbox));
      ADD_FAILURE() << "accepted";
    } catch (const sim::ProfileError& E) {
      // The key is compared whole, down to the reply field. The numeric cases are one past their
      // limit: 256 for the completion byte and 0x100000000 for the 32-bit data word.
      EXPECT_EQ(E.Key, C.Key);
      EXPECT_EQ(E.File, "test-profile.json");
    }
  }
}

TEST(PStateMsrModel, ReadOnlyAndLockBits) {
  auto P = simtest::MakePlatform(simtest::MinimalProfile());
  sim::Board& B = P->TheBoard();
  // PokeMsr plants a value that WriteMsr cannot: the write below asks for 7 in the field at bit
  // 17, yet the 2 stays while 0x1F00 lands.
  B.PokeMsr(0, 0x194, 2ull << 17);
  B.WriteMsr(0x194, 7ull << 17 | 0x1F00);
  EXPECT_EQ(B.PeekMsr(0, 0x194), 2ull << 17 | 0x1F00) << "overclocking bins are the part's";
  // This write sets the lock and still clears 0x1F00, since the lock only holds for later writes.
  // The register is then 0x140000, and the write of 0 changes nothing.
  B.WriteMsr(0x194, 1ull << 20);
  B.WriteMsr(0x194, 0);
  EXPECT_EQ(B.PeekMsr(0, 0x194), 2ull << 17 | 1ull << 20) << "the lock freezes the register";

  B.PokeMsr(0, 0x1AD, 0x1111111124252626ull);
  B.WriteMsr(0x1AD, 0x2222222228282828ull);
  // Only the lower 32 bits follow the write; the upper half keeps the poked 0x11111111.
  EXPECT_EQ(B.PeekMsr(0, 0x1AD), 0x1111111128282828ull);

  for (uint32_t Index : {0x64Bu, 0x64Cu}) {
    SCOPED_TRACE(Index);
    B.WriteMsr(Index, 0x80000001ull);
    // Bit 31 was set together with the value 1, so this write is ignored.
    B.WriteMsr(Index, 0x2);
    EXPECT_EQ(B.PeekMsr(0, Index), 0x80000001ull);
  }
  // Must come before the next writes: ignored writes to read-only or locked bits record no fault,
  // while each write to 0x648, 0x649 and 0x64A does.
  EXPECT_TRUE(B.Faults().empty());
  for (uint32_t Index : {0x648u, 0x649u, 0x64Au}) B.WriteMsr(Index, 1);
  EXPECT_EQ(B.Faults().size(), 3u);
}

TEST(PStateMsrModel, BrandStringHelperFillsTheExtendedLeaves) {
  auto P = simtest::MakePlatform(simtest::MinimalProfile());
  sim::Board& B = P->TheBoard();
  sim::SetBrandString(B, "Vantrel 8418Z");
  EXPECT_EQ(B.Cpuid(0x80000000, -1).Eax, 0x80000004u);
  // The text is packed with its first character in the lowest byte: 0x56 is V, 0x61 a, 0x6E n,
  // 0x74 t.
  EXPECT_EQ(B.Cpuid(0x80000002, -1).Eax, 0x746E6156u);  // "Vant"
  // The 13 characters fit in the 16 bytes of leaf 0x80000002, so the next leaf holds zeros.
  EXPECT_EQ(B.Cpuid(0x80000003, -1).Eax, 0u);
}

}  // namespace
