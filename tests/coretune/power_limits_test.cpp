// Package power limits on the plain path, the per-SKU defaults, the adjust
// value, the clamp, PL3 and the DRAM limit, as the registers end up.
#include "coretune/power_limit_helpers.h"
#include "tests/coretune/power_fixture.h"

namespace coretune_test {
namespace {

// The rows probe the edges of both tables. A value below the first entry still gets the first code
// (0 gives 0x0A), an exact match takes its own entry (27 gives 0x4E, 28 gives 0x6E), and a value
// past the end stays on the last one.
TEST(LookupTimeWindow, TakesTheLastEntryNotAboveTheValue) {
  struct Case {
    uint32_t Value;
    const uint8_t (*Table)[2];
    uint8_t Code;
  } Cases[] = {
      {0, Pl1TimeWindowTable, 0x0A},   {1, Pl1TimeWindowTable, 0x0A},   {8, Pl1TimeWindowTable, 0x0D},
      {9, Pl1TimeWindowTable, 0x0D},   {27, Pl1TimeWindowTable, 0x4E},  {28, Pl1TimeWindowTable, 0x6E},
      {128, Pl1TimeWindowTable, 0x11}, {200, Pl1TimeWindowTable, 0x11}, {0xFFFFFFFF, Pl1TimeWindowTable, 0x11},
      {2, Pl3TimeWindowTable, 0x41},   {3, Pl3TimeWindowTable, 0x41},   {63, Pl3TimeWindowTable, 0x65},
      {64, Pl3TimeWindowTable, 0x06},  {100, Pl3TimeWindowTable, 0x06}, {255, Pl3TimeWindowTable, 0x06},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Value);
    EXPECT_EQ(LookupTimeWindow(C.Value, C.Table), C.Code);
  }
}

// Bits outside the power-limit fields that every write must keep: 31:24 and 62:48.
constexpr uint64_t kPkgKept = 0x7F00000000000000ull | 0x00AA000000000000ull | 0x5A000000;
// Bits 23:0 hold PL1 (14:0), its enable (15), the clamp (16) and the time window (23:17); bits
// 47:32 hold PL2 and its enable (47). Tests compare everything outside this mask with the seed to
// prove that a write kept it.
constexpr uint64_t kPkgFieldMask = 0x0000FFFF00FFFFFFull;

// Starts from a 15 W part whose policy gives no limits and no time, so every default becomes
// visible. The accessors below decode MSR 0x610 afresh on each call, so they show the register as
// it stands after the step.
class PlainPowerLimits : public PowerFixture {
 protected:
  // Start boots the board and sets the common globals, so the overrides have to follow it. The
  // register is seeded with zero in all the limit fields, which means that any value found there
  // later was put there by the step.
  void SetUp() override {
    PowerFixture::SetUp();
    Start();
    gCoreTune.TdpLimitProgrammable = 1;
    gCoreTune.HostBridgeDeviceId = 0x0A04;
    gCoreTune.MaxTurboRatio = 0x1E;
    SetPart(120);  // 15 W at 8 units/W
    Limits().PowerLimit1 = Limits().PowerLimit2 = 0;
    Limits().PowerLimit1Time = 0;
    SetMsr(MSR_PKG_POWER_LIMIT, kPkgKept);
  }
  uint64_t Pkg() { return Msr(MSR_PKG_POWER_LIMIT); }
  uint64_t Pl1() { return GetBits(Pkg(), 14, 0); }
  uint64_t Pl2() { return GetBits(Pkg(), 46, 32); }
  uint64_t Window() { return GetBits(Pkg(), 23, 17); }
};

// Two stages are visible here. The TDP of 120 units first yields PL2 = 1.25 x 120 = 150, then the
// per-SKU default replaces it with 25 x 8 = 200.
TEST_F(PlainPowerLimits, FifteenWattPartGetsItsDefaults) {
  Run([] { ProgramPlainPowerLimits(); });
  EXPECT_EQ(Pl1(), 120u);
  EXPECT_TRUE(BitIsSet(Pkg(), 15));
  EXPECT_FALSE(BitIsSet(Pkg(), 16)) << "no clamp unless the minimum ratio was lowered";
  EXPECT_EQ(Window(), 0x6Eu) << "28 s on this host bridge";
  EXPECT_EQ(Pl2(), 200u) << "25 W replaces 1.25 x TDP on a 15 W part";
  EXPECT_TRUE(BitIsSet(Pkg(), 47));
  EXPECT_EQ(Pkg() & ~kPkgFieldMask, kPkgKept & ~kPkgFieldMask);
  EXPECT_EQ(+Limits().PowerLimit1Time, 28u) << "the default is written back";

  // The limits are also published as the only cTDP level, level 0, with the turbo ratio set in the
  // fixture. They must match the final register, per-SKU replacement included, not the values
  // computed first.
  const PmNvsArea& N = *Nvs();
  EXPECT_EQ(+N.CtdpLevel[0].PowerLimit1, 120);
  EXPECT_EQ(+N.CtdpLevel[0].PowerLimit2, 200);
  EXPECT_EQ(+N.CtdpLevel[0].PowerLimit1Time, 28);
  EXPECT_EQ(+N.CtdpLevel[0].TarRatio, 0x1E);
  EXPECT_EQ(+N.CtdpLevel[0].CtdpControl, 1);
  EXPECT_EQ(+N.CtdpLevelCount, 1);
  EXPECT_EQ(+N.CtdpBootLevel, 0);
}

// 57 x 8 = 456 units selects PL1 = 536 (67 W) and PL2 = 670, which is 1.25 x 536. Left to the TDP
// alone the limits would be 456 and 570, so the published copy shows that publishing comes after
// the replacement.
TEST_F(PlainPowerLimits, FiftySevenWattPart) {
  SetPart(456);
  Run([] { ProgramPlainPowerLimits(); });
  EXPECT_EQ(Pl1(), 536u);
  EXPECT_EQ(Pl2(), 670u);
  EXPECT_EQ(+Nvs()->CtdpLevel[0].PowerLimit1, 536);
  EXPECT_EQ(+Nvs()->CtdpLevel[0].PowerLimit2, 670);
}

// Zero and anything above 0x7FFF count as out of range and get a default that depends on the host
// bridge: 28 s or 8 s here. A value in range stays in the policy as given, even when the table
// tops out, as 0x7FFF does at code 0x11.
TEST_F(PlainPowerLimits, TimeWindowDefaultsOnlyWhenOutOfRange) {
  struct Case {
    uint16_t HostBridge;
    uint32_t Seconds;
    uint32_t WrittenBack;
    uint8_t Code;
  } Cases[] = {
      {0x0C04, 0, 28, 0x6E},     {0x1614, 0, 28, 0x6E},          {0x0C00, 0, 8, 0x0D},
      {0x0C00, 0x8000, 8, 0x0D}, {0x0C00, 0x7FFF, 0x7FFF, 0x11}, {0x0C04, 10, 10, 0x2D},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Seconds);
    // Seeded again for each row so that a window left by the previous row cannot satisfy the
    // check.
    SetMsr(MSR_PKG_POWER_LIMIT, kPkgKept);
    gCoreTune.HostBridgeDeviceId = C.HostBridge;
    Limits().PowerLimit1Time = C.Seconds;
    Run([] { ProgramPlainPowerLimits(); });
    EXPECT_EQ(Window(), C.Code);
    EXPECT_EQ(+Limits().PowerLimit1Time, C.WrittenBack);
  }
}

// A policy value becomes value x 8 / divisor, then is held between Min and Max, where a Max of 0
// sets no upper bound. For example 5 W gives 40 and is raised to 60, and 100 W gives 800 and is
// lowered to 400. A missing PL1 takes the TDP of 672 even below a minimum of 700, while a missing
// PL2 becomes 840 and is still bounded.
TEST_F(PlainPowerLimits, PolicyValuesAreScaledAndBounded) {
  struct Case {
    const char* Name;
    uint16_t Divisor, PolicyPl1, PolicyPl2, Min, Max;
    uint64_t Pl1, Pl2;
  } Cases[] = {
      {"whole watts", 1, 10, 20, 0, 0, 80, 160},
      {"eighths of a watt", 8, 120, 200, 0, 0, 120, 200},
      {"PL1 raised to the minimum", 1, 5, 0, 60, 0, 60, 840},
      {"both lowered to the maximum", 1, 100, 100, 0, 400, 400, 400},
      {"no PL1 takes the TDP unbounded", 1, 0, 0, 700, 0, 672, 840},
      {"default PL2 raised to the minimum", 1, 0, 0, 900, 0, 672, 900},
      {"wider than the field", 1, 5000, 6000, 0, 0, 0x7FFF, 0x7FFF},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    SetMsr(MSR_PKG_POWER_LIMIT, kPkgKept);
    SetPart(672, C.Min, C.Max);  // 84 W: no per-SKU default applies
    gCoreTune.PolicyPowerDivisor = C.Divisor;
    Limits().PowerLimit1 = C.PolicyPl1;
    Limits().PowerLimit2 = C.PolicyPl2;
    Run([] { ProgramPlainPowerLimits(); });
    // Values too wide for the 15-bit field saturate: 5000 x 8 = 40000 becomes 0x7FFF. Plain
    // masking would leave 7232, a far lower limit than the policy asked for.
    EXPECT_EQ(Pl1(), C.Pl1);
    EXPECT_EQ(Pl2(), C.Pl2);
    EXPECT_TRUE(BitIsSet(Pkg(), 15));
    EXPECT_FALSE(BitIsSet(Pkg(), 16)) << "a wide value must not spill into the clamp bit";
    EXPECT_TRUE(BitIsSet(Pkg(), 47));
    EXPECT_EQ(Pkg() & ~kPkgFieldMask, kPkgKept & ~kPkgFieldMask);
  }
}

TEST_F(PlainPowerLimits, PowerLimit2EnableFollowsThePolicy) {
  // The enable bit starts out set, so the test proves that the step clears it and does not merely
  // refrain from setting it.
  SetMsr(MSR_PKG_POWER_LIMIT, kPkgKept | (1ull << 47));
  Config().FunctionEnables->Flags &= ~EnablePowerLimit2;
  Run([] { ProgramPlainPowerLimits(); });
  EXPECT_FALSE(BitIsSet(Pkg(), 47));
}

// Only the policy limits and the time window are skipped on such a part. The policy's 50 W would
// be 400 units, but both the register and the published level keep 0x2A0, so the published PL1
// follows the register and not the policy.
TEST_F(PlainPowerLimits, NotProgrammableStillClampsAppliesDefaultsAndPublishes) {
  gCoreTune.TdpLimitProgrammable = 0;
  gCoreTune.MinRatioLowered = 1;
  Limits().PowerLimit1 = 50;
  uint64_t Before = kPkgKept | (0x1Bull << 17) | 0x2A0;
  SetMsr(MSR_PKG_POWER_LIMIT, Before);
  Run([] { ProgramPlainPowerLimits(); });
  EXPECT_EQ(Pl1(), 0x2A0u) << "the policy's PL1 is not written";
  EXPECT_EQ(Window(), 0x1Bu);
  EXPECT_TRUE(BitIsSet(Pkg(), 16)) << "clamp for the lowered minimum ratio";
  EXPECT_EQ(Pl2(), 200u) << "the 15 W default still applies";
  EXPECT_EQ(+Limits().PowerLimit1Time, 0u) << "no default when nothing was programmed";
  EXPECT_EQ(+Nvs()->CtdpLevel[0].PowerLimit1, 0x2A0);
  EXPECT_EQ(+Nvs()->CtdpLevel[0].PowerLimit2, 200);
  EXPECT_EQ(+Nvs()->CtdpLevel[0].PowerLimit1Time, 0);
  EXPECT_EQ(+Nvs()->CtdpLevelCount, 1);
}

// Calls the default step alone, so an unchanged field still shows its seed. The 47 W row needs the
// 3 MiB L3 and lowers only PL1, to 328 (41 W), despite a policy PL2. At 57 W a policy PL2 blocks
// both replacements, while at 15 W and 4.5 W a policy PL1 does not stop the PL2 default.
TEST_F(PlainPowerLimits, SkuDefaultsReplaceOnlyTheirField) {
  struct Case {
    const char* Name;
    uint32_t Units;
    uint16_t Tdp, L3Kb, PolicyPl1, PolicyPl2;
    uint64_t Pl1, Pl2;  // expected fields; the register starts with 0x111 and 0x222
  } Cases[] = {
      {"47 W with 3 MiB L3", 8, 376, 3072, 0, 5, 328, 0x222},
      {"47 W with another L3", 8, 376, 6144, 0, 5, 0x111, 0x222},
      {"57 W", 8, 456, 0, 0, 0, 536, 670},
      {"57 W with a policy PL2", 8, 456, 0, 0, 5, 0x111, 0x222},
      {"15 W", 8, 120, 0, 10, 0, 0x111, 200},
      {"15 W at 16 units/W", 16, 240, 0, 10, 0, 0x111, 400},
      {"15 W and one unit more: the TDP must match exactly", 256, 3841, 0, 10, 0, 0x111, 0x222},
      {"4.5 W", 8, 36, 0, 10, 0, 0x111, 120},
      {"84 W", 8, 672, 0, 0, 0, 0x111, 0x222},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // The two seeds differ from each other and from every default in the table, so a field that
    // should stay alone cannot match by chance.
    uint64_t Before = kPkgKept | (0x222ull << 32) | 0x111;
    SetMsr(MSR_PKG_POWER_LIMIT, Before);
    // The TDP is compared in register units, so it scales with the unit: 15 W is 120 at 8 units/W,
    // 240 at 16 and 3840 at 256, which is why 3841 finds no default.
    gCoreTune.PowerUnitsPerWatt = C.Units;
    gCoreTune.L3CacheSizeKb = C.L3Kb;
    SetPart(C.Tdp);
    Limits().PowerLimit1 = C.PolicyPl1;
    Limits().PowerLimit2 = C.PolicyPl2;
    Run([] { ApplySkuPowerDefaults(); });
    EXPECT_EQ(Pl1(), C.Pl1);
    EXPECT_EQ(Pl2(), C.Pl2);
    EXPECT_EQ(Pkg() & ~kPkgFieldMask, kPkgKept & ~kPkgFieldMask);
  }
}

// For steps that are called one at a time. Tests that loop over cases call Start again in each
// pass, so mailbox logs, resume entries and write records begin empty.
class PowerLimitSteps : public PowerFixture {
 protected:
  void SetUp() override {
    PowerFixture::SetUp();
    Start();
  }
};

// The expected low word is magnitude x 65536 / 1000, to a whole number: 100 gives 6553.6, stored
// as 6554 or 0x199A. With the sign set it is the two's complement, 65536 - 6554 = 0xE666. A
// magnitude of zero leaves the register unwritten even when adjusting is allowed.
TEST_F(PowerLimitSteps, AdjustValueIsSignedSixteenths) {
  struct Case {
    uint8_t Magnitude, Sign;
    bool Allowed;
    bool Written;
    uint16_t Value;
  } Cases[] = {
      {0, 0, true, false, 0},       {100, 0, false, false, 0}, {100, 0, true, true, 0x199A},
      {100, 1, true, true, 0xE666}, {1, 0, true, true, 66},    {255, 0, true, true, 0x4148},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(int(C.Magnitude));
    Start();
    constexpr uint64_t Before = 0xABCD00001234ull;
    SetMsr(MSR_ADJUST_VALUE, Before);
    // Bit 25 of this register decides whether the adjust value may be programmed; with it clear
    // the step must not write at all.
    SetMsr(MSR_PLATFORM_INFO, C.Allowed ? (1ull << 25) : 0);
    Config().AdjustMagnitude = C.Magnitude;
    Config().AdjustSign = C.Sign;
    Run([] { ProgramAdjustValue(); });
    EXPECT_EQ(Written(MSR_ADJUST_VALUE), C.Written);
    // Only bits 15:0 are replaced, and the rest of the register has to survive.
    EXPECT_EQ(Msr(MSR_ADJUST_VALUE), C.Written ? (Before & ~0xFFFFull) | C.Value : Before);
  }
}

// Some signatures get the clamp outright and some never do; the others must first have a mailbox
// setting in place. That setting is read with command 0x15 and written with 0x16 only when it
// differs, and a refusal of either command leaves the clamp off.
TEST_F(PowerLimitSteps, ClampFollowsTheProcessorAndTheMailbox) {
  struct Case {
    const char* Name;
    uint32_t Signature;
    uint16_t ThermalFlags;
    uint32_t Bytes[3];
    uint8_t Revision;
    uint32_t Reply;
    uint8_t ReadCompletion, WriteCompletion;
    std::vector<std::pair<uint32_t, uint32_t>> Commands;  // (command, data sent)
    bool Clamp;
  } Cases[] = {
      {"0x306C3 needs no mailbox", 0x306C3, 0, {}, 7, 0, 0, 0, {}, true},
      {"0x306C2 is not clamped", 0x306C2, 0, {}, 7, 0, 0, 0, {}, false},
      {"0x40660 is not clamped", 0x40660, 0, {}, 7, 0, 0, 0, {}, false},
      {"0x40661 needs no mailbox", 0x40661, 0, {}, 7, 0, 0, 0, {}, true},
      {"0x40650 is not clamped", 0x40650, 0, {}, 7, 0, 0, 0, {}, false},
      {"setting already in place", 0x40651, 0, {}, 7, 1, 0, 0, {{0x80000015, 0}}, true},
      {"setting written", 0x40651, 0, {}, 7, 0, 0, 0, {{0x80000015, 0}, {0x80000016, 1}}, true},
      {"bytes 1 to 3 from the policy",
       0x40651,
       1u << 7,
       {0x111, 0x22, 0x33},
       7,
       0,
       0,
       0,
       {{0x80000015, 0}, {0x80000016, 0x33221100}},
       true},
      {"bytes ignored before revision 7", 0x40651, 1u << 7, {0x11, 0x22, 0x33}, 6, 0, 0, 0, {{0x80000015, 0}}, true},
      {"mode 3 keeps byte 0 at 1", 0x40651, 3u << 7, {}, 7, 0, 0, 0, {{0x80000015, 0}, {0x80000016, 1}}, true},
      {"0x306D4 default", 0x306D4, 0, {}, 7, 0, 0, 0, {{0x80000015, 0}, {0x80000016, 0x80000000}}, true},
      {"0x40671 default", 0x40671, 0, {}, 7, 0, 0, 0, {{0x80000015, 0}, {0x80000016, 0xFF000000}}, true},
      {"read refused", 0x40651, 0, {}, 7, 1, 5, 0, {{0x80000015, 0}}, false},
      {"write refused", 0x40651, 0, {}, 7, 0, 0, 5, {{0x80000015, 0}, {0x80000016, 1}}, false},
  };
  // In the policy-bytes row, mode 1 in the flags clears byte 0 and 0x111 is cut to 0x11, giving
  // 0x33221100. At revision 6 the same mode still clears byte 0 but the other bytes are ignored,
  // so the wanted value is 0. That equals the reply, and no write follows.
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Start();
    Nvs()->CpuSignature = C.Signature;
    gCoreTune.PolicyRevision = C.Revision;
    PmThermalSettings& T = *Config().ThermalSettings;
    T.Flags = C.ThermalFlags;
    T.MailboxByte1 = C.Bytes[0], T.MailboxByte2 = C.Bytes[1], T.MailboxByte3 = C.Bytes[2];
    Mailbox().SetReply(0x15, C.Reply, C.ReadCompletion);
    Mailbox().SetCompletion(0x16, C.WriteCompletion);
    // The MSR and its MCHBAR mirror start with different contents, both with bit 16 clear. A
    // result of 0x18078 in the mirror therefore proves that the bit was set in the mirror's own
    // value; a copy of the MSR would read 0xDD8078.
    SetMsr(MSR_PKG_POWER_LIMIT, 0x00DC8078);
    SetMmio(MCHBAR_PKG_POWER_LIMIT_LOW, 0x8078);
    Run([] { ProgramPowerLimitClamp(); });

    std::vector<std::pair<uint32_t, uint32_t>> Sent;
    for (const sim::PcuMailboxCommand& M : Mailbox().Log()) Sent.push_back({M.Command, M.DataSent});
    // Comparing whole lists checks the order and count of commands too, so an extra write after a
    // refused read would fail.
    EXPECT_EQ(Sent, C.Commands);
    EXPECT_EQ(BitIsSet(Msr(MSR_PKG_POWER_LIMIT), 16), C.Clamp);
    EXPECT_EQ(Mmio(MCHBAR_PKG_POWER_LIMIT_LOW), C.Clamp ? 0x18078u : 0x8078u);
    if (C.Clamp) {
      // Only the MCHBAR write is recorded for resume, as the complete word with the clamp bit in
      // it. A case without the clamp must record nothing.
      ASSERT_EQ(BootScript().Entries.size(), 1u);
      EXPECT_EQ(BootScript().Entries[0].Address, MchBar() + MCHBAR_PKG_POWER_LIMIT_LOW);
      EXPECT_EQ(BootScript().Entries[0].Values, std::vector<uint64_t>{0x18078});
    } else {
      EXPECT_TRUE(BootScript().Entries.empty());
    }
  }
}

// Any one of power, time or duty cycle is enough to write the register and set enable bit 15; a
// lock request alone is not. Power is scaled as elsewhere (10 W gives 80) and goes to bits 14:0,
// the window code to 23:17, the duty cycle to 30:24 and the lock to bit 31.
TEST_F(PowerLimitSteps, PowerLimit3) {
  struct Case {
    const char* Name;
    uint32_t Signature;
    uint16_t Pl3;
    uint32_t Time;
    uint8_t Duty, Lock;
    bool Written;
    uint32_t Low;  // expected bits 31:0
  } Cases[] = {
      {"only the lock", 0x306C3, 0, 0, 0, 1, false, 0},
      {"not on 0x40661", 0x40661, 10, 10, 50, 0, false, 0},
      {"not on 0x306C2", 0x306C2, 10, 0, 0, 0, false, 0},
      {"power", 0x306C3, 10, 0, 0, 0, true, 0x00008000 | 80},
      {"time window", 0x40651, 0, 10, 0, 0, true, 0x00008000 | (0x23u << 17)},
      {"duty cycle", 0x306D4, 0, 0, 50, 0, true, 0x00008000 | (50u << 24)},
      {"duty cycle wider than its field", 0x306D4, 0, 0, 200, 0, true, 0x00008000 | (0x7Fu << 24)},
      {"all and locked", 0x306C3, 5000, 64, 1, 1, true, 0x80000000 | (1u << 24) | (0x06u << 17) | 0x8000 | 0x7FFF},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // A fresh board per row, so a write recorded for an earlier row cannot count for this one.
    Start();
    Nvs()->CpuSignature = C.Signature;
    Limits().PowerLimit3 = C.Pl3;
    Limits().PowerLimit3Time = C.Time;
    Limits().PowerLimit3DutyCycle = C.Duty;
    Limits().PowerLimit3Lock = C.Lock;
    // The upper half is non-zero and the lower half zero, so the final check covers both the kept
    // bits and the exact new ones. Oversized inputs saturate: a duty cycle of 200 becomes 0x7F,
    // where masking would give 0x48.
    constexpr uint64_t Before = 0xABCD000000000000ull;
    SetMsr(MSR_PL3_CONTROL, Before);
    Run([] { ProgramPowerLimit3(); });
    EXPECT_EQ(Written(MSR_PL3_CONTROL), C.Written);
    EXPECT_EQ(Msr(MSR_PL3_CONTROL), C.Written ? Before | C.Low : Before);
  }
}

// The source is copied whole. A source that an earlier stage locked stays locked
// whatever the policy says; an unlocked one leaves the lock to the policy.
TEST_F(PowerLimitSteps, DramLimitIsCopiedWholeWithItsLock) {
  struct Case {
    const char* Name;
    uint64_t Source;
    uint8_t PowerLimitLock;
    uint64_t Final;
  } Cases[] = {
      {"locked source, policy without lock", 0x8012345600ABCDEFull, 0, 0x8012345600ABCDEFull},
      {"locked source, policy locks", 0x8012345600ABCDEFull, 1, 0x8012345600ABCDEFull},
      {"unlocked source, policy without lock", 0x0012345600ABCDEFull, 0, 0x0012345600ABCDEFull},
      {"unlocked source, policy locks", 0x0012345600ABCDEFull, 1, 0x8012345600ABCDEFull},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Start();
    // A value unlike every source, so a copy that is skipped or covers only half the register is
    // noticed.
    SetMsr(MSR_DRAM_POWER_LIMIT, 0x5555);
    Board().PokeMmio(MchBar() + MCHBAR_DRAM_POWER_LIMIT, 8, C.Source);
    Run([] { CopyDramPowerLimit(); });
    EXPECT_EQ(Msr(MSR_DRAM_POWER_LIMIT), C.Source) << "written whole";
    // The policy's lock is set only after the copy has been checked, which keeps the two steps
    // apart: the copy carries bit 63 over as found, and the lock step may add it (0x0012...
    // becomes 0x8012...) but must not clear it.
    Limits().PowerLimitLock = C.PowerLimitLock;
    Run([] { LockPowerManagement(); });
    EXPECT_EQ(Msr(MSR_DRAM_POWER_LIMIT), C.Final);
  }
}

}  // namespace
}  // namespace coretune_test
