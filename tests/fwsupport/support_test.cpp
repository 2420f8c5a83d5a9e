#include "fwsupport/support.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim/board/chipset.h"
#include "tests/common/sim_fixture.h"

namespace {

class SupportTest : public ::testing::Test {
 protected:
  // The support library's state as a freshly loaded image has it.
  void SetUp() override {
    gSupport = {};
    Plat = simtest::MakePlatform(simtest::MinimalProfile());
  }
  sim::Board& Board() { return Plat->TheBoard(); }
  sim::Chipset& Chipset() { return Plat->TheBoard().TheChipset(); }
  size_t PortWrites() const { return Plat->TheBoard().IoWrites().size(); }
  std::unique_ptr<sim::Platform> Plat;
};

constexpr double kNsPerTick = 1e9 / 3579545.0;

TEST_F(SupportTest, StallOfZeroTouchesNoPort) {
  PmTimerStall(0);
  EXPECT_EQ(PortWrites(), 0u);
  EXPECT_EQ(Chipset().PmTimerReads, 0u);
  EXPECT_TRUE(Board().Faults().empty());
}

TEST_F(SupportTest, StallOfOneMicrosecondWaitsFourTicks) {
  Chipset().PmTimerReadCostNs = 280;  // each read moves the counter by one tick
  PmTimerStall(1);
  // start 0, then 1, 2, 3 and the read that sees 4 ends the wait
  EXPECT_EQ(Chipset().PmTimerReads, 5u);
  EXPECT_GE(Chipset().PmTimerValue(), 4u);
}

TEST_F(SupportTest, LongStallCountsOneWrapThenWaitsForTarget) {
  Chipset().PmTimerReadCostNs = 100000;  // 358 ticks a read keeps the test fast
  PmTimerStall(5000000);
  // 5,000,000 x 358 / 100 + 0 + 1 = 17,900,001 ticks: one wrap, then 1,122,785
  double Ticks = double(Board().NowNs()) / kNsPerTick;
  EXPECT_GE(Ticks, 17900001.0);
  EXPECT_LT(Ticks, 17900001.0 + 2 * 358.0);
}

TEST_F(SupportTest, StallEndsAtAnUncountedWrap) {
  // Counter just below the wrap, target beyond it without a counted wrap.
  Board().AdvanceNs(uint64_t(0xFFFFF0 * kNsPerTick) + 1);
  Chipset().PmTimerReadCostNs = uint64_t(40 * kNsPerTick);
  uint32_t Start = Chipset().PmTimerValue();
  ASSERT_GE(Start, 0xFFFFF0u);
  PmTimerStall(1);                        // total = 3 + start + 1: no wrap counted, target just below 0x1000000
  EXPECT_EQ(Chipset().PmTimerReads, 2u);  // the second read sees the wrap and ends the wait
}

// Only a timer that does not move at all ends the stall early; a slow one is waited for.
TEST_F(SupportTest, StallGivesUpOnATimerThatDoesNotMove) {
  Chipset().PmTimerReadCostNs = 0;  // the counter stands still
  PmTimerStall(1000);
  EXPECT_EQ(Chipset().PmTimerReads, 1u + PM_TIMER_STILL_READS);

  Chipset().PmTimerReads = 0;
  Chipset().PmTimerReadCostNs = 28;  // ten reads a tick
  PmTimerStall(1);
  EXPECT_GE(Chipset().PmTimerReads, 30u) << "four ticks waited for";
  EXPECT_TRUE(Board().Faults().empty());
}

TEST_F(SupportTest, StallWithoutAnAcpiBaseEndsAndTheBoardRecordsIt) {
  auto NoAcpiBase = simtest::MakePlatform(
      R"({"cpu": {"threads": 1}, "pci": {"0:0.0": {"0x60": "0xF8000001"}, "0:31.0": {"0x40": "0x0"}}})");
  sim::Board& B = NoAcpiBase->TheBoard();
  PmTimerStall(22000);
  PmTimerStall(1);
  EXPECT_EQ(B.TheChipset().AbsentPmTimerReads, 2 * (1u + PM_TIMER_STILL_READS));
  ASSERT_EQ(B.Faults().size(), 1u);
  EXPECT_NE(B.Faults()[0].find("ACPI base"), std::string::npos) << B.Faults()[0];
}

TEST_F(SupportTest, PcieBaseFromPciExBarAndReReadWhileZero) {
  EXPECT_EQ(PcieFunctionBase(0, 31, 0), 0xF80F8000u);
  size_t Writes = PortWrites();
  EXPECT_EQ(PcieFunctionBase(0, 0, 0), 0xF8000000u);
  EXPECT_EQ(PortWrites(), Writes) << "the base is cached once read";
  EXPECT_TRUE(Board().InterruptsEnabled) << "interrupts restored";

  gSupport = {};
  auto Zero = simtest::MakePlatform(R"({"cpu": {"threads": 1}})");
  EXPECT_EQ(PcieFunctionBase(0, 31, 0), 0xF8000u);
  size_t Before = Zero->TheBoard().IoWrites().size();
  PcieFunctionBase(0, 31, 0);
  EXPECT_GT(Zero->TheBoard().IoWrites().size(), Before) << "a base of 0 is read again";
}

TEST(SupportRoutines, CopyBytesHandlesOverlapBothWays) {
  uint8_t Up[6] = {1, 2, 3, 4, 5, 0};
  CopyBytes(Up + 1, Up, 5);
  EXPECT_EQ(0, std::memcmp(Up, "\x01\x01\x02\x03\x04\x05", 6));
  uint8_t Down[6] = {0, 1, 2, 3, 4, 5};
  CopyBytes(Down, Down + 1, 5);
  EXPECT_EQ(0, std::memcmp(Down, "\x01\x02\x03\x04\x05\x05", 6));
  uint8_t Same[2] = {7, 8};
  EXPECT_EQ(CopyBytes(Same, Same, 2), Same);
}

TEST(SupportRoutines, CompareBytesIsSigned) {
  uint8_t A = 0x80, B = 0x01;
  EXPECT_EQ(CompareBytes(&A, &B, 1), -129);
  EXPECT_EQ(CompareBytes(&B, &A, 1), 129);
  EXPECT_EQ(CompareBytes("abc", "abc", 3), 0);
  EXPECT_EQ(CompareBytes("abX", "abY", 0), 0);
}

TEST(SupportRoutines, FindSubstring) {
  const char* Text = "aab";
  EXPECT_EQ(FindSubstring(Text, ""), Text);
  EXPECT_EQ(FindSubstring("ab", "abc"), nullptr);
  EXPECT_EQ(FindSubstring(Text, "ab"), Text + 1);
  const char* Empty = "";
  EXPECT_EQ(FindSubstring(Empty, ""), Empty);
  EXPECT_EQ(FindSubstring("xyz", "q"), nullptr);
}

TEST(SupportRoutines, WideStrings) {
  CHAR16 Buffer[16] = {};
  WideStrCopy(Buffer, u"Back");
  EXPECT_EQ(WideStrLength(Buffer), 4u);
  WideStrAppend(Buffer, u"up!");
  EXPECT_EQ(std::u16string(Buffer), u"Backup!");
  EXPECT_EQ(WideStrLength(u""), 0u);
}

TEST(SupportRoutines, SignedDivisionTruncatesAndWraps) {
  int64_t R = 99;
  EXPECT_EQ(DivS64x64Remainder(-1, int64_t(1) << 30, &R), 0);
  EXPECT_EQ(R, -1);
  EXPECT_EQ(DivS64x64Remainder(int64_t(3) << 29, int64_t(1) << 29, nullptr), 3);
  EXPECT_EQ(DivS64x64Remainder(INT64_MIN, -1, &R), INT64_MIN);
  EXPECT_EQ(R, 0);
}

}  // namespace
