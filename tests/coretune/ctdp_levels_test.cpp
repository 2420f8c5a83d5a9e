// Config TDP levels from the policy and from the processor, the power and ratio
// corrections written back into the policy, the three-slot bound of the
// PmNvsArea, the minimum-ratio adjustments and the brand-string rule.
#include <cstring>

#include "coretune/power_units.h"
#include "coretune/registers.h"
#include "sim/board/pcu_mailbox.h"
#include "tests/common/coretune_fixture.h"

namespace coretune_test {
namespace {

// Each test sets up simulated registers and policy fields, runs ConfigureCtdpLevels through
// Configure(), and then checks the returned status, the policy as rewritten in place and the level
// slots of the PmNvsArea. gCoreTune is the state shared with the driver: SetUp describes one fixed
// part there, and the tests change the fields their cases depend on. The driver lowers MinRatio in
// that same state, so loops that check it must set it again for each case. A TAR ratio is stored
// one below the ratio it stands for, so ratio 34 shows up as 33 in the expected values.
constexpr uint64_t CtdpLevelsField(uint64_t N) { return N << 33; }
constexpr uint64_t CtdpLevelMsr(uint64_t Ratio, uint64_t Power) { return (Ratio << 16) | Power; }

class CtdpLevelsTest : public CoreTuneFixture {
 protected:
  // The default board's part: 84 W at 8 units/W, ratios 34 / 8, turbo 38.
  void SetUp() override {
    CoreTuneFixture::SetUp();
    Boot(sim::kDefaultProfile);
    PrepareDriverState();
    // The package power fields are in these units while PackageTdpWatts is not, so 672 must stay
    // 84 * 8. The divisor of 1 makes policy power whole watts.
    gCoreTune.PowerUnitsPerWatt = 8;
    gCoreTune.PolicyPowerDivisor = 1;
    gCoreTune.PackageTdp = 672;
    gCoreTune.PackageTdpWatts = 84;
    gCoreTune.PackageMinPower = 0;
    gCoreTune.PackageMaxPower = 0;
    gCoreTune.MaxNonTurboRatio = 34;
    gCoreTune.MinRatio = 8;
    gCoreTune.MaxTurboRatio = 38;
    gCoreTune.HostBridgeDeviceId = 0x0C00;
    // With bits 34:33 clear the processor offers no extra levels until a test sets them through
    // CtdpLevelsField.
    SetMsr(MSR_PLATFORM_INFO, 0);
  }
  PmCtdpSettings& Settings() { return *Policy().CtdpSettings; }
  EFI_STATUS Configure() {
    // EFI_ABORTED is a status no test here expects, so a driver call that never assigns its result
    // cannot pass for a success.
    EFI_STATUS Status = EFI_ABORTED;
    AsDriver([&] { Status = ConfigureCtdpLevels(); });
    return Status;
  }
  // Marks the NVS bytes after the three level slots, which no level may reach.
  void MarkBytesAfterLevels() {
    auto* Bytes = reinterpret_cast<uint8_t*>(Nvs());
    // C3MwaitHint is used as the first byte behind the level slots, so a fourth level written
    // there would change the 0xEE pattern.
    for (size_t I = offsetof(PmNvsArea, C3MwaitHint); I < sizeof(PmNvsArea); ++I) Bytes[I] = 0xEE;
  }
  void ExpectBytesAfterLevelsUntouched() {
    auto* Bytes = reinterpret_cast<const uint8_t*>(Nvs());
    for (size_t I = offsetof(PmNvsArea, C3MwaitHint); I < sizeof(PmNvsArea); ++I) EXPECT_EQ(Bytes[I], 0xEE) << I;
  }
};

// Takes the TAR ratio before the control value, like the policy initializers such as {20, 25, 28,
// 24, 1, 0}. The PmNvsCtdpLevel initializers in the power tests have the ratio in fifth place, so
// values must not be copied across unchanged.
void ExpectLevel(const PmNvsCtdpLevel& L, uint16_t Pl1, uint16_t Pl2, uint8_t Time, uint8_t Tar, uint8_t Control) {
  // The area is packed: fields are compared by value, not bound by reference.
  EXPECT_EQ(uint16_t(L.PowerLimit1), Pl1);
  EXPECT_EQ(uint16_t(L.PowerLimit2), Pl2);
  EXPECT_EQ(L.PowerLimit1Time, Time);
  EXPECT_EQ(L.TarRatio, Tar);
  EXPECT_EQ(L.CtdpControl, Control);
}

TEST_F(CtdpLevelsTest, PolicyLevelsAreCorrectedWrittenBackAndPublished) {
  gCoreTune.PackageMinPower = 96;    // 12 W
  gCoreTune.PackageMaxPower = 1024;  // 128 W
  Settings() = {};
  Settings().Mode = 1;
  Settings().LevelCount = 2;
  Settings().BootLevel = 5;
  // Already within bounds: 20 * 8 = 160 and 25 * 8 = 200 units, and ratio 24 + 1 = 25 lies between
  // 8 and 38, so only the unit of the two powers changes.
  Settings().Level[0] = {20, 25, 28, 24, 1, 0};
  // 10 W is 80 units and rises to the minimum 96; 200 W is 1600 units and drops to the maximum
  // 1024.
  Settings().Level[1] = {10, 200, 8, 50, 2, 0};  // PL1 below the minimum, PL2 above the maximum, ratio above turbo

  EXPECT_EQ(Configure(), EFI_SUCCESS);

  EXPECT_EQ(Settings().BootLevel, 0);  // 5 is no level: rewritten
  EXPECT_EQ(Settings().Level[0].PowerLimit1, 160);
  EXPECT_EQ(Settings().Level[0].PowerLimit2, 200);
  EXPECT_EQ(Settings().Level[0].TarRatio, 24);
  EXPECT_EQ(Settings().Level[1].PowerLimit1, 96);
  EXPECT_EQ(Settings().Level[1].PowerLimit2, 1024);
  // The clamp works on the ratio, not on the stored value: 50 + 1 = 51 is cut to 38 and stored
  // again as 37.
  EXPECT_EQ(Settings().Level[1].TarRatio, 37);  // ratio 51 clamped to the turbo ratio 38

  EXPECT_EQ(Nvs()->CtdpCustom, 1);
  EXPECT_EQ(Nvs()->CtdpLevelCount, 2);
  EXPECT_EQ(Nvs()->CtdpBootLevel, 0);
  ExpectLevel(Nvs()->CtdpLevel[0], 160, 200, 28, 24, 1);
  ExpectLevel(Nvs()->CtdpLevel[1], 96, 1024, 8, 37, 2);
  // Neither level has ratio 8, so the minimum-ratio adjustment must not trigger.
  EXPECT_EQ(gCoreTune.MinRatio, 8);
}

TEST_F(CtdpLevelsTest, PolicyWithoutLevelsSucceedsWithoutTouchingTheNvsArea) {
  Settings() = {};
  Settings().Mode = 1;
  Settings().BootLevel = 1;
  EXPECT_EQ(Configure(), EFI_SUCCESS);
  // The boot level is corrected even though there is no level to select, while the custom flag
  // stays clear because nothing is published.
  EXPECT_EQ(Settings().BootLevel, 0);
  EXPECT_EQ(Nvs()->CtdpCustom, 0);
  EXPECT_EQ(Nvs()->CtdpLevelCount, 0);
}

// The PmNvsArea has three level slots: more levels than that are not taken,
// and a boot level beyond the slots is corrected like any other out-of-range one.
TEST_F(CtdpLevelsTest, MoreThanThreePolicyLevelsAreBoundedToTheThreeSlots) {
  Settings() = {};
  Settings().Mode = 1;
  Settings().LevelCount = 5;
  Settings().BootLevel = 4;
  // Slot 2 gets 28 W, 38 W and TAR ratio 28, hence 224 and 304 units below. Ratio 29 is within the
  // clamp, so the 28 comes back unchanged.
  for (uint8_t I = 0; I < 3; ++I) Settings().Level[I] = {uint16_t(30 - I), uint16_t(40 - I), 8, uint8_t(30 - I), I, 0};
  MarkBytesAfterLevels();
  EXPECT_EQ(Configure(), EFI_SUCCESS);
  EXPECT_EQ(Nvs()->CtdpLevelCount, 3);
  EXPECT_EQ(Settings().BootLevel, 0);
  EXPECT_EQ(Nvs()->CtdpBootLevel, 0);
  ExpectLevel(Nvs()->CtdpLevel[2], 28 * 8, 38 * 8, 8, 28, 2);
  ExpectBytesAfterLevelsUntouched();
}

TEST_F(CtdpLevelsTest, PolicyPowerToUnitsWithinPackage) {
  struct Case {
    uint16_t Value;
    uint32_t Units, Divisor;
    uint16_t Min, Max, Expected;
  } Cases[] = {
      {84, 8, 1, 0, 0, 672},       {672, 8, 8, 0, 0, 672},  {10, 8, 1, 96, 0, 96},
      {200, 8, 1, 0, 1024, 1024},  {200, 8, 1, 0, 0, 1600},  // a zero maximum is no bound
      {65535, 8, 1, 0, 0, 0xFFF8},                           // truncated to 16 bits
      {13, 8, 8, 0, 0, 13},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Value);
    gCoreTune.PowerUnitsPerWatt = C.Units;
    gCoreTune.PolicyPowerDivisor = uint16_t(C.Divisor);
    gCoreTune.PackageMinPower = C.Min;
    gCoreTune.PackageMaxPower = C.Max;
    EXPECT_EQ(PolicyPowerToUnitsWithinPackage(C.Value), C.Expected);
  }
}

TEST_F(CtdpLevelsTest, ClampRatio) {
  struct Case {
    uint8_t Ratio;
    uint16_t MaxTurbo, MaxNonTurbo, Min;
    uint8_t Expected;
  } Cases[] = {
      {50, 0, 30, 8, 30}, {50, 38, 34, 8, 38}, {38, 38, 34, 8, 38}, {5, 38, 34, 8, 8}, {20, 38, 34, 8, 20},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(int(C.Ratio));
    gCoreTune.MaxTurboRatio = C.MaxTurbo;
    gCoreTune.MaxNonTurboRatio = C.MaxNonTurbo;
    gCoreTune.MinRatio = C.Min;
    EXPECT_EQ(ClampRatio(C.Ratio), C.Expected);
  }
}

TEST_F(CtdpLevelsTest, ProcessorLevels) {
  constexpr uint64_t Level1 = CtdpLevelMsr(28, 482);
  constexpr uint64_t Level2 = CtdpLevelMsr(20, 320);
  // The ratio of 0 marks the level as absent; the power bits are set on purpose to show that they
  // do not count.
  constexpr uint64_t NoLevel1 = CtdpLevelMsr(0, 0x123);
  struct Case {
    const char* Name;
    uint64_t Extra, L1, L2;
    uint8_t Count;
    bool Level1FromMsr1, Level2FromMsr2, Level1FromMsr2;
  } Cases[] = {
      {"two extra levels", 2, Level1, Level2, 3, true, true, false},
      {"one extra level", 1, Level1, Level2, 2, true, false, false},
      {"one extra level reported in the level-2 register", 1, NoLevel1, Level2, 2, false, false, true},
      {"two extra levels, level 1 missing", 2, NoLevel1, Level2, 3, false, false, true},
      {"reserved field value 3 is bounded to two extra levels", 3, Level1, Level2, 3, true, true, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Clearing comes before marking, since the other order would wipe the 0xEE bytes. It also
    // removes the levels of the previous case, which the zero check on slot 2 relies on.
    std::memset(Nvs(), 0, sizeof(PmNvsArea));
    MarkBytesAfterLevels();
    SetMsr(MSR_PLATFORM_INFO, CtdpLevelsField(C.Extra));
    SetMsr(MSR_CONFIG_TDP_NOMINAL, 34);
    SetMsr(MSR_CONFIG_TDP_LEVEL1, C.L1);
    SetMsr(MSR_CONFIG_TDP_LEVEL2, C.L2);
    // On this path the boot level comes from PowerLimits and is published as given, also where the
    // count is 2. SelectCtdpLevel is where a level beyond the count turns into level 0.
    Policy().PowerLimits->CtdpBootLevel = 2;
    EXPECT_EQ(Configure(), EFI_SUCCESS);
    EXPECT_EQ(Nvs()->CtdpCustom, 0);
    EXPECT_EQ(Nvs()->CtdpLevelCount, C.Count);
    EXPECT_EQ(Nvs()->CtdpBootLevel, 2);
    // The nominal level pairs the package TDP with the ratio from its register: PL2 is 672 * 1.25
    // = 840 and the TAR ratio 34 - 1 = 33.
    ExpectLevel(Nvs()->CtdpLevel[0], 672, 840, 8, 33, 0);
    if (C.Level1FromMsr1) ExpectLevel(Nvs()->CtdpLevel[1], 482, 603, 8, 27, 1);  // 602.5 rounds up
    // The control value stays 2 although the level sits in slot 1: it names the register the level
    // came from, not the slot.
    if (C.Level1FromMsr2) ExpectLevel(Nvs()->CtdpLevel[1], 320, 400, 8, 19, 2);
    if (C.Level2FromMsr2)
      ExpectLevel(Nvs()->CtdpLevel[2], 320, 400, 8, 19, 2);
    else
      ExpectLevel(Nvs()->CtdpLevel[2], 0, 0, 0, 0, 0);
    ExpectBytesAfterLevelsUntouched();
  }
}

TEST_F(CtdpLevelsTest, NominalLevelTimeWindowFollowsTheHostBridge) {
  SetMsr(MSR_PLATFORM_INFO, CtdpLevelsField(1));
  SetMsr(MSR_CONFIG_TDP_LEVEL1, CtdpLevelMsr(28, 480));
  for (uint16_t Id : {0x0C04, 0x0A04, 0x0D04, 0x0A0C, 0x1604, 0x1614, 0x0C00, 0x1610}) {
    SCOPED_TRACE(sim::Hex(Id));
    gCoreTune.HostBridgeDeviceId = Id;
    EXPECT_EQ(Configure(), EFI_SUCCESS);
    // Neighbouring ids differ, 0x1614 being long and 0x1610 short, so the driver cannot decide by
    // a range or by the upper byte alone.
    bool Long = Id != 0x0C00 && Id != 0x1610;
    EXPECT_EQ(Nvs()->CtdpLevel[0].PowerLimit1Time, Long ? 28 : 8);
    EXPECT_EQ(Nvs()->CtdpLevel[1].PowerLimit1Time, Long ? 28 : 8);
  }
}

TEST_F(CtdpLevelsTest, LevelAtTheMinimumRatioLowersIt) {
  struct Case {
    const char* Name;
    uint64_t Level1Ratio, Level2Ratio;
    uint16_t MinRatio, Expected;
  } Cases[] = {
      {"level 1 at the minimum, level 2 one below: both steps", 12, 11, 12, 10},
      {"level 2 first at the minimum: one step", 11, 12, 12, 11},
      {"no level at the minimum", 20, 16, 12, 12},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    gCoreTune.MinRatio = C.MinRatio;
    SetMsr(MSR_PLATFORM_INFO, CtdpLevelsField(2));
    SetMsr(MSR_CONFIG_TDP_NOMINAL, 34);
    SetMsr(MSR_CONFIG_TDP_LEVEL1, CtdpLevelMsr(C.Level1Ratio, 400));
    SetMsr(MSR_CONFIG_TDP_LEVEL2, CtdpLevelMsr(C.Level2Ratio, 300));
    EXPECT_EQ(Configure(), EFI_SUCCESS);
    EXPECT_EQ(gCoreTune.MinRatio, C.Expected);
  }
}

class BrandRatioRuleTest : public CtdpLevelsTest {
 protected:
  void SetUp() override {
    CtdpLevelsTest::SetUp();
    Settings().Mode = 0;  // no Config TDP levels from either source
    // 50 W is below the 84 W TDP, one of the conditions for the rule.
    Policy().PowerLimits->PowerLimit1 = 50;
    // The low byte is the ratio the rule replaces; 0x12 above it must survive.
    SetMsr(MSR_TURBO_ACTIVATION_RATIO, 0x12FF);
  }
};

TEST_F(BrandRatioRuleTest, ListedModelWithLowPowerLimitRunsOneBinLower) {
  sim::SetBrandString(Board(), "Vantrel(R) Core(TM) 8418Z CPU @ 2.00GHz");
  // The rule's effects stand although the call as a whole reports failure, so the status alone
  // does not tell whether the ratio was lowered.
  EXPECT_EQ(Configure(), EFI_UNSUPPORTED);  // still no Config TDP levels
  EXPECT_EQ(gCoreTune.MinRatio, 7);
  EXPECT_EQ(gCoreTune.MinRatioLowered, 1);
  EXPECT_EQ(Msr(MSR_TURBO_ACTIVATION_RATIO), 0x1207u);
  EXPECT_EQ(Nvs()->CtdpLevelCount, 0);
}

TEST_F(BrandRatioRuleTest, RuleAppliesOnlyWhenEveryConditionHolds) {
  struct Case {
    const char* Name;
    const char* Brand;
    uint16_t PowerLimit1, Divisor, MinPower, MinRatio;
    bool Lowered;
  } Cases[] = {
      {"listed model 8416Z", "Vantrel(R) Core(TM) 8416Z CPU", 50, 1, 0, 8, true},
      {"listed model 8418Z", "Vantrel(R) Core(TM) 8418Z CPU", 50, 1, 0, 8, true},
      {"listed model 8031Z", "Vantrel 8031Z", 50, 1, 0, 8, true},
      {"policy in eighths of a watt", "Vantrel 8416Z", 400, 8, 0, 8, true},
      {"family without a listed model", "Vantrel 9999Z", 50, 1, 0, 8, false},
      {"model name cut short", "Vantrel(R) Core(TM) 8418 CPU", 50, 1, 0, 8, false},
      {"model of another family", "Other 8418Z", 50, 1, 0, 8, false},
      {"no PL1 in the policy", "Vantrel 8418Z", 0, 1, 0, 8, false},
      {"PL1 at the package TDP", "Vantrel 8418Z", 84, 1, 0, 8, false},
      {"part with a minimum power", "Vantrel 8418Z", 50, 1, 1, 8, false},
      {"minimum ratio 0 has no bin below", "Vantrel 8418Z", 50, 1, 0, 0, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    sim::SetBrandString(Board(), C.Brand);
    Policy().PowerLimits->PowerLimit1 = C.PowerLimit1;
    gCoreTune.PolicyPowerDivisor = C.Divisor;
    gCoreTune.PackageMinPower = C.MinPower;
    gCoreTune.MinRatio = C.MinRatio;
    // The cases share one boot, so the flag, the ratio and the register are put back by hand;
    // otherwise a lowered case would leak into the next one.
    gCoreTune.MinRatioLowered = 0;
    SetMsr(MSR_TURBO_ACTIVATION_RATIO, 0x12FF);
    EXPECT_EQ(Configure(), EFI_UNSUPPORTED);
    EXPECT_EQ(gCoreTune.MinRatio, C.Lowered ? C.MinRatio - 1 : C.MinRatio);
    EXPECT_EQ(gCoreTune.MinRatioLowered, C.Lowered ? 1 : 0);
    EXPECT_EQ(Msr(MSR_TURBO_ACTIVATION_RATIO), C.Lowered ? 0x1200u + C.MinRatio - 1 : 0x12FFu);
  }
}

TEST_F(BrandRatioRuleTest, NoExtendedLeavesMeansNoRule) {
  sim::SetBrandString(Board(), "Vantrel 8418Z");
  SetCpuid(CPUID_EXTENDED_MAX, {});
  EFI_STATUS Status = EFI_ABORTED;
  // Called directly because ConfigureCtdpLevels returns EFI_UNSUPPORTED in this fixture anyway,
  // which would hide the rule's own status.
  AsDriver([&] { Status = ApplyBrandRatioRule(); });
  EXPECT_EQ(Status, EFI_UNSUPPORTED);
  EXPECT_EQ(gCoreTune.MinRatio, 8);
}

}  // namespace
}  // namespace coretune_test
