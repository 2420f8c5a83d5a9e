// The P-state step: turbo ratio limit override, power-control bit 18, the turbo
// switch, the table build and P-state control on every processor, and the
// package power-control register with its S3 record.
#include <cstring>

#include "coretune/registers.h"
#include "fwsupport/bits.h"
#include "tests/common/coretune_fixture.h"

namespace coretune_test {
namespace {

using Bytes4 = std::array<uint8_t, 4>;

// Packs limit N into bits 8N to 8N + 7, the layout the tests expect in MSR_TURBO_RATIO_LIMIT: {40,
// 39, 38, 37} becomes 0x25262728.
constexpr uint64_t Limits(Bytes4 B) {
  return uint64_t(B[0]) | uint64_t(B[1]) << 8 | uint64_t(B[2]) << 16 | uint64_t(B[3]) << 24;
}
// The bins take bits 17 to 19, so the argument must stay within 0 to 7; 8 would land on bit 20,
// the lock.
constexpr uint64_t OverclockingBins(uint64_t Bins) { return Bins << 17; }
constexpr uint64_t FlexRatioLock = 1ull << 20;
// Cores go from bit 16 up and threads into the low half, two per core: 4 cores give 0x40008.
constexpr uint64_t CoreCount(uint64_t Cores) { return Cores << 16 | (2 * Cores); }

// Fixture that sets the ratios the P-state step reads to known values, then runs single operations
// of the driver against the simulated board.
class PStateControlTest : public CoreTuneFixture {
 protected:
  // Some tests call this again for each row of their table, so that no ratio, policy byte or
  // record of written registers carries over from the row before.
  void SetUp() override {
    CoreTuneFixture::SetUp();
    Boot(sim::kDefaultProfile);  // 8 threads, 2 per core
    PrepareDriverState();
    Nvs()->CpuSignature = 0x306C3;
    gCoreTune.TurboRatioLimitProgrammable = 1;
    gCoreTune.MaxNonTurboRatio = 30;
    gCoreTune.MinRatio = 8;
    gCoreTune.MaxTurboRatio = 38;
    gCoreTune.PackageTdpWatts = 84;
  }
  // Points at the live policy bytes, which ProgramTurboRatioLimits clamps in place; tests fill
  // them before the run and read them back afterwards.
  uint8_t* PolicyLimits() { return Policy().TurboRatioLimits; }
  // Tells whether the driver wrote the register, which a value check cannot when the same value is
  // written back. Values seeded with SetMsr do not count: the override test seeds MSR_FLEX_RATIO
  // and still expects it unwritten.
  bool Written(uint32_t Index, unsigned Thread = 0) { return Board().MsrsWritten(Thread).count(Index) != 0; }
  // Deducing the function type lets one helper run operations of different return types. The
  // result is dropped, and the operation must take no arguments.
  template <class Operation>
  void Run(Operation* Step) {
    AsDriver([Step] { Step(); });
  }
};

// Each limit may reach the part's own value plus the overclocking bins: with two bins 45 is cut to
// 40 + 2 = 42 and 44 to 39 + 2 = 41, while 40 and 39 fit. The maximum turbo ratio follows the
// highest allowed limit 0, even if the policy is then refused. Seven bins lift the cap and give
// 255; with the lock set nothing is touched and the fixture's 38 stays.
TEST_F(PStateControlTest, TurboRatioLimitOverride) {
  struct Case {
    const char* Name;
    uint64_t Flex;
    Bytes4 Part;
    unsigned Cores;
    Bytes4 Policy, PolicyAfter;
    uint16_t MaxTurbo;
    bool Written;
    Bytes4 Msr;
  } Cases[] = {
      {"two bins clamp the policy",
       OverclockingBins(2),
       {40, 39, 38, 37},
       4,
       {45, 44, 40, 39},
       {42, 41, 40, 39},
       42,
       true,
       {42, 41, 40, 39}},
      {"no bins", 0, {40, 39, 38, 37}, 4, {45, 44, 40, 39}, {40, 39, 38, 37}, 40, true, {40, 39, 38, 37}},
      {"one core more than limit 0 is refused",
       OverclockingBins(2),
       {40, 39, 38, 37},
       4,
       {38, 40, 37, 36},
       {38, 40, 37, 36},
       42,
       false,
       {40, 39, 38, 37}},
      {"no order among limits 1 to 3",
       OverclockingBins(2),
       {40, 39, 38, 37},
       4,
       {40, 36, 38, 37},
       {40, 36, 38, 37},
       42,
       true,
       {40, 36, 38, 37}},
      {"a limit below the maximum non-turbo ratio is refused",
       0,
       {40, 39, 38, 37},
       4,
       {40, 29, 38, 37},
       {40, 29, 38, 37},
       40,
       false,
       {40, 39, 38, 37}},
      {"two cores replace two bytes",
       OverclockingBins(2),
       {40, 39, 38, 37},
       2,
       {42, 41, 40, 39},
       {42, 41, 40, 39},
       42,
       true,
       {42, 41, 38, 37}},
      {"seven bins: no clamp, no turbo limit",
       OverclockingBins(7),
       {40, 39, 38, 37},
       4,
       {60, 50, 45, 44},
       {60, 50, 45, 44},
       255,
       true,
       {60, 50, 45, 44}},
      {"seven bins, refused order: still no turbo limit",
       OverclockingBins(7),
       {40, 39, 38, 37},
       4,
       {40, 50, 45, 44},
       {40, 50, 45, 44},
       255,
       false,
       {40, 39, 38, 37}},
      {"locked",
       OverclockingBins(2) | FlexRatioLock,
       {40, 39, 38, 37},
       4,
       {45, 44, 40, 39},
       {45, 44, 40, 39},
       38,
       false,
       {40, 39, 38, 37}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // MaxTurboRatio and the write record were changed by the previous row and would spoil the
    // checks of this one.
    SetUp();
    SetMsr(MSR_FLEX_RATIO, C.Flex);
    SetMsr(MSR_TURBO_RATIO_LIMIT, Limits(C.Part));
    SetMsr(MSR_CORE_THREAD_COUNT, CoreCount(C.Cores));
    std::memcpy(PolicyLimits(), C.Policy.data(), 4);
    Run(ProgramTurboRatioLimits);
    Bytes4 After;
    std::memcpy(After.data(), PolicyLimits(), 4);
    EXPECT_EQ(After, C.PolicyAfter);
    EXPECT_EQ(gCoreTune.MaxTurboRatio, C.MaxTurbo);
    EXPECT_EQ(Written(MSR_TURBO_RATIO_LIMIT), C.Written);
    EXPECT_EQ(Msr(MSR_TURBO_RATIO_LIMIT), Limits(C.Msr));
    // The bins and the lock are only read here.
    EXPECT_FALSE(Written(MSR_FLEX_RATIO));
  }
}

TEST_F(PStateControlTest, TurboRatioLimitsNotProgrammableAreLeftAlone) {
  gCoreTune.TurboRatioLimitProgrammable = 0;
  SetMsr(MSR_TURBO_RATIO_LIMIT, Limits({40, 39, 38, 37}));
  const Bytes4 Policy = {45, 44, 40, 39};
  std::memcpy(PolicyLimits(), Policy.data(), 4);
  Run(ProgramTurboRatioLimits);
  EXPECT_EQ(std::memcmp(PolicyLimits(), Policy.data(), 4), 0);
  // Still the fixture's 38, so the maximum was not worked out again from the part's limits either.
  EXPECT_EQ(gCoreTune.MaxTurboRatio, 38);
  EXPECT_FALSE(Written(MSR_TURBO_RATIO_LIMIT));
}

TEST_F(PStateControlTest, PowerCtlBit18FollowsTheFeatureFlag) {
  for (bool On : {true, false}) {
    SCOPED_TRACE(On);
    // Starts from the opposite of the wanted state: 0x4005F is 0x5F with bit 18 added. The other
    // bits must survive in both directions.
    SetMsr(MSR_POWER_CTL, On ? 0x5F : 0x4005F);
    Nvs()->PmFeatureFlags = On ? PmfPowerCtlBit18 : 0;
    Run(ProgramPowerCtlBit18);
    EXPECT_EQ(Msr(MSR_POWER_CTL), On ? 0x4005Fu : 0x5Fu);
  }
}

TEST_F(PStateControlTest, PStatesOffSwitchesControlAndTurboOffOnTheBootProcessorOnly) {
  for (bool Turbo : {true, false}) {
    SCOPED_TRACE(Turbo);
    SetUp();
    SetMsr(IA32_MISC_ENABLE, 0x850089);  // P-state transitions enabled
    Nvs()->PmFeatureFlags = Turbo ? PmfTurbo : 0;
    Run(SetupPStates);
    uint64_t Misc = Msr(IA32_MISC_ENABLE);
    EXPECT_FALSE(BitIsSet(Misc, MISC_ENABLE_PSTATE_TRANSITIONS));
    // Turbo is switched off only if its feature flag was on; without the flag bit 38 stays as it
    // was.
    EXPECT_EQ(BitIsSet(Misc, MISC_ENABLE_TURBO_DISABLE), Turbo);
    // Bits 16 and 38 are masked out; 0x850089 without bit 16 is 0x840089.
    EXPECT_EQ(Misc & ~((1ull << 16) | (1ull << 38)), 0x840089u);  // nothing else changes
    EXPECT_EQ(gCoreTune.PStates.Header.Count, 0);
    EXPECT_EQ(gCoreTune.PStateCount, 0);
    // No call to the other processors is made, and the loop below confirms that their registers
    // were not written.
    EXPECT_TRUE(Mp().Calls.empty());
    for (unsigned T = 1; T < Board().ThreadCount(); ++T) EXPECT_TRUE(Board().MsrsWritten(T).empty()) << T;
  }
}

TEST_F(PStateControlTest, PStatesOnBuildTheTableAndEnableControlEverywhere) {
  for (bool MultiThread : {true, false}) {
    SCOPED_TRACE(MultiThread);
    SetUp();
    Nvs()->PmFeatureFlags = PmfPStates | PmfTurbo | (MultiThread ? PmfMultiThread : 0);
    Run(SetupPStates);
    EXPECT_EQ(gCoreTune.PStates.Header.Count, 16);
    EXPECT_EQ(gCoreTune.PStateCount, 16);
    // One multiprocessor call covers the other threads; the loop below then checks all eight, the
    // boot processor included.
    ASSERT_EQ(Mp().Calls.size(), 1u);
    EXPECT_EQ(Mp().Calls[0].Argument, nullptr);
    for (unsigned T = 0; T < Board().ThreadCount(); ++T) {
      SCOPED_TRACE(T);
      EXPECT_TRUE(BitIsSet(Msr(IA32_MISC_ENABLE, T), MISC_ENABLE_PSTATE_TRANSITIONS));
      // With PmfMultiThread the register must not be written at all; without it bit 0 is set on
      // every thread.
      EXPECT_EQ(Written(MSR_MISC_PWR_MGMT, T), !MultiThread);
      EXPECT_EQ(BitIsSet(Msr(MSR_MISC_PWR_MGMT, T), MISC_PWR_MGMT_BIT0), !MultiThread);
    }
  }
}

// Bit 38 is a disable bit, so turbo on means clear. Turning turbo off sets it only where CPUID
// leaf 6 reports turbo, but a bit that is already set stays set even though the leaf reports none.
TEST_F(PStateControlTest, TurboSwitch) {
  struct Case {
    const char* Name;
    bool TurboFlag, Bit38, Leaf6Turbo, Bit38After;
  } Cases[] = {
      {"turbo on clears the switch", true, true, false, false},
      {"turbo on, switch already clear", true, false, true, false},
      {"turbo off on a part that has it", false, false, true, true},
      {"turbo off on a part without it", false, false, false, false},
      {"turbo off, switch already set", false, true, false, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    SetUp();
    SetMsr(IA32_MISC_ENABLE, SetBit(0x850089, MISC_ENABLE_TURBO_DISABLE, C.Bit38));
    // 0x77 and 0x75 differ only in bit 1 of EAX, the turbo flag of leaf 6.
    SetCpuid(CPUID_THERMAL_POWER, {C.Leaf6Turbo ? 0x77u : 0x75u, 2, 9, 0});
    Nvs()->PmFeatureFlags = PmfPStates | (C.TurboFlag ? PmfTurbo : 0);
    // Called directly because Run only takes operations without arguments.
    AsDriver([] { ConfigurePStateControl(&gCoreTune.PStates); });
    EXPECT_EQ(BitIsSet(Msr(IA32_MISC_ENABLE), MISC_ENABLE_TURBO_DISABLE), C.Bit38After);
  }
}

TEST_F(PStateControlTest, CustomTableIsUsedUnchanged) {
  PStateTable& T = gCoreTune.PStates;
  T = {};
  // The signature differs from the fixture's 0x306C3, and the powers below are 0; neither may
  // cause a rebuild once the count is non-zero.
  T.Header = {0x12345, 40, 3};
  const uint16_t Ratios[] = {40, 30, 20};
  for (unsigned I = 0; I < 3; ++I) T.Entries[I] = {I, Ratios[I], 0};
  PStateTable Before = T;
  Nvs()->PmFeatureFlags = PmfPStates | PmfTurbo;
  Run(SetupPStates);
  EXPECT_EQ(std::memcmp(&T, &Before, sizeof T), 0);
  EXPECT_EQ(gCoreTune.PStateCount, 3);
  EXPECT_EQ(Nvs()->PmFeatureFlags & PmfTurbo, PmfTurbo);
}

// A minimum of 13 above a maximum of 12 makes the build fail. The step then uses the two-entry
// fallback, which has no turbo state, so the turbo flag is cleared while the other flags stay and
// P-state control is still enabled.
TEST_F(PStateControlTest, UnbuildableTableFallsBackAndDropsTurbo) {
  gCoreTune.MaxNonTurboRatio = 12;
  gCoreTune.MinRatio = 13;
  Nvs()->PmFeatureFlags = PmfPStates | PmfTurbo | PmfMultiThread;
  SetMsr(MSR_TURBO_RATIO_LIMIT, 0);  // keeps the override from writing
  Run(SetupPStates);
  EXPECT_EQ(gCoreTune.PStateCount, 2);
  EXPECT_EQ(gCoreTune.PStates.Entries[0].Ratio, 12);
  EXPECT_EQ(gCoreTune.PStates.Entries[1].Ratio, 13);
  EXPECT_EQ(uint32_t(Nvs()->PmFeatureFlags), PmfPStates | PmfMultiThread);
  // Thread 7 is the last of the eight, so the fallback path reaches the other processors too.
  EXPECT_TRUE(BitIsSet(Msr(IA32_MISC_ENABLE, 7), MISC_ENABLE_PSTATE_TRANSITIONS));
}

TEST_F(PStateControlTest, PackagePowerControlIsSetAndReplayedOnResume) {
  uint32_t Register = Board().MchBar() + MCHBAR_PACKAGE_POWER_CONTROL;
  // The low three bits go from 3 to 4 and the 29 bits above them are all ones, so a write that
  // dropped any of them would show.
  Board().PokeMmio(Register, 4, 0xFFFFFFF3);
  Run(ProgramPackagePowerControl);
  EXPECT_EQ(Board().PeekMmio(Register, 4), 0xFFFFFFF4u);
  const auto& E = BootScript().Entries;
  ASSERT_EQ(E.size(), 1u);
  EXPECT_EQ(E[0].Opcode, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE);
  EXPECT_EQ(E[0].Width, EfiBootScriptWidthUint32);
  EXPECT_EQ(E[0].Address, Register);
  // The script holds the complete final value, so resume does not depend on what the register
  // contains by then.
  EXPECT_EQ(E[0].Values, std::vector<uint64_t>{0xFFFFFFF4});

  Board().PokeMmio(Register, 4, 0);  // lost in S3
  EXPECT_TRUE(BootScript().Replay(Board()).Problems.empty());
  EXPECT_EQ(Board().PeekMmio(Register, 4), 0xFFFFFFF4u);
}

// The whole driver on the default board: the P-state step's results as the
// later steps leave them.
TEST_F(PStateControlTest, DefaultBoardBoot) {
  // Boots afresh: SetUp filled in driver state by hand, and here the entry point has to produce
  // it.
  Boot(sim::kDefaultProfile);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  const PStateTable& T = gCoreTune.PStates;
  std::vector<uint16_t> Ratios;
  for (unsigned I = 0; I < T.Header.Count; ++I) Ratios.push_back(T.Entries[I].Ratio);
  EXPECT_EQ(Ratios, (std::vector<uint16_t>{38, 34, 32, 30, 28, 27, 25, 23, 21, 19, 17, 15, 14, 12, 10, 8}));
  EXPECT_EQ(T.Entries[2].Power, 77169u);
  EXPECT_EQ(gCoreTune.PStateCount, 16);
  EXPECT_EQ(gCoreTune.MaxTurboRatio, 38);
  // Only the four limits in the low half are compared.
  EXPECT_EQ(Msr(MSR_TURBO_RATIO_LIMIT) & 0xFFFFFFFF, Limits({38, 38, 37, 36}));
  for (unsigned Thread = 0; Thread < Board().ThreadCount(); ++Thread)
    EXPECT_TRUE(BitIsSet(Msr(IA32_MISC_ENABLE, Thread), MISC_ENABLE_PSTATE_TRANSITIONS)) << Thread;
  uint32_t Register = Board().MchBar() + MCHBAR_PACKAGE_POWER_CONTROL;
  EXPECT_EQ(Board().PeekMmio(Register, 4) & 7, 4u);
  bool Recorded = false;
  // Other steps record entries as well, so the register is searched for instead of expected at a
  // fixed place.
  for (const auto& E : BootScript().Entries) Recorded = Recorded || E.Address == Register;
  EXPECT_TRUE(Recorded);
}

}  // namespace
}  // namespace coretune_test
