// C-states: the package C-state limit and demotion bits on every processor,
// the interrupt response time limits, and the _CST figures in the PmNvsArea.
#include "tests/coretune/power_fixture.h"

namespace coretune_test {
namespace {

// Ordered like the policy's latency entries: index K here belongs to Latency(K, ...). The first
// three are programmed on every processor class tested, the last three only on class 0.
constexpr uint32_t kIrtl[6] = {MSR_PKGC3_IRTL, MSR_PKGC6_IRTL, MSR_PKGC7_IRTL,
                               MSR_PKGC8_IRTL, MSR_PKGC9_IRTL, MSR_PKGC10_IRTL};

// Tests set feature flags and policy directly, run the programming routine, and then read the MSRs
// of every thread or the figures in the NVS area.
class CStates : public PowerFixture {
 protected:
  // Also called by the tests inside their loops, to give each case a newly started platform. The
  // policy enables are cleared so that only what a case switches on takes part.
  void SetUp() override {
    PowerFixture::SetUp();
    Start();
    Config().FunctionEnables->Flags = 0;
  }
  // Sets the final flags directly, bypassing detection and the policy mask, so a case can combine
  // states freely.
  void Flags(uint32_t F) { Nvs()->PmFeatureFlags = F; }
  void Latency(unsigned K, uint32_t Unit, uint16_t Limit) {
    Config().CStateLatencyUnit[K] = Unit;
    Config().CStateLatency[K] = Limit;
  }
  void Control(uint16_t IoBase = 0x414) {
    Run([IoBase] { ProgramCStateControl(IoBase); });
  }
  unsigned Threads() { return Board().ThreadCount(); }
};

// Field is the package limit expected in bits 3:0, and Range goes into the I/O capture register.
// Limit 0xFF picks the deepest state present, from 3 for C6 up to 8 for C10. Range depends on the
// flags alone: limit 20 with C7 present stops at field 3, but the range is still 2. A limit with
// bit 31 set is taken by its low bits, so 0x80000005 gives 5.
TEST_F(CStates, PackageLimitTiers) {
  struct Case {
    const char* Name;
    uint32_t Limit;
    uint32_t Flags;
    uint64_t Field;
    uint64_t Range;
  } Cases[] = {
      {"deepest with C8", 0xFF, PmfC1 | PmfC3 | PmfC6 | PmfC7 | PmfC8, 6, 3},
      {"deepest with C10 and C9", 0xFF, PmfC1 | PmfC9 | PmfC10, 8, 5},
      {"deepest with C9", 0xFF, PmfC1 | PmfC9, 7, 4},
      {"deepest with C7 sub-state 2", 0xFF, PmfC1 | PmfC6 | PmfC7 | PmfC7Sub2, 5, 2},
      {"deepest with C7", 0xFF, PmfC1 | PmfC3 | PmfC6 | PmfC7, 4, 2},
      {"deepest with C6", 0xFF, PmfC1 | PmfC6, 3, 1},
      {"limit 3 whatever the flags", 3, PmfC1 | PmfC3 | PmfC6 | PmfC7 | PmfC8, 3, 3},
      {"limit 0", 0, PmfC1, 0, 0},
      {"0xFE keeps the hardware limit", 0xFE, PmfC1 | PmfC3, 0x7, 0},
      {"20 stops at C6", 20, PmfC1 | PmfC3 | PmfC6 | PmfC7, 3, 2},
      {"20 with C3", 20, PmfC1 | PmfC3, 2, 0},
      {"9 with C1", 9, PmfC1, 1, 0},
      {"0xFD with C6 only", 0xFD, PmfC6, 3, 1},
      {"negative takes its low bits", 0x80000005, PmfC1, 5, 0},
      {"negative with low bits 0", 0xFFFFFFF0, PmfC1 | PmfC6, 0, 1},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    SetUp();
    Flags(C.Flags);
    Config().PackageCStateLimit = C.Limit;
    SetMsr(MSR_PKG_CST_CONFIG_CONTROL, 0x7);
    // The low half starts as all ones and must be replaced by the I/O base, while 0xABC7 higher up
    // must survive. With range 3 the result is 0xABC700030414.
    SetMsr(MSR_PMG_IO_CAPTURE_BASE, 0xABC70000FFFFull);
    Control(0x414);
    for (unsigned T = 0; T < Threads(); ++T) {
      SCOPED_TRACE(T);
      uint64_t Config = Msr(MSR_PKG_CST_CONFIG_CONTROL, T);
      EXPECT_EQ(GetBits(Config, 3, 0), C.Field);
      EXPECT_TRUE(BitIsSet(Config, 10)) << "I/O MWAIT redirection";
      EXPECT_EQ(Msr(MSR_PMG_IO_CAPTURE_BASE, T), 0xABC700000414ull | (C.Range << 16));
      EXPECT_TRUE(BitIsSet(Msr(IA32_MISC_ENABLE, T), 18)) << "MONITOR/MWAIT";
    }
  }
}

// In the first row all seven bits start set and nothing is enabled: bits 30:25 are cleared but bit
// 31 stays, although its flag is missing. The last three rows enable the switches in pairs, so a
// switch wired to a bit of another pair would be noticed.
TEST_F(CStates, DemotionBitsFollowThePolicyBit31OnlySets) {
  struct Case {
    uint32_t Enables;
    uint32_t Flags;
    uint64_t Before;
    uint64_t Expected;  // bits 31:25
  } Cases[] = {
      {0, PmfC1, 0xFE000000, 0x80000000},
      {EnableC1AutoDemotion | EnableC3AutoDemotion | EnableC1Undemotion | EnableC3Undemotion | EnablePkgCStateDemotion |
           EnablePkgCStateUndemotion,
       PmfC1 | PmfCStateConfigBit31, 0, 0xFE000000},
      {EnableC3AutoDemotion | EnablePkgCStateUndemotion, PmfC1, 0, (1u << 25) | (1u << 30)},
      {EnableC1AutoDemotion | EnableC1Undemotion, PmfC1, 0, (1u << 26) | (1u << 28)},
      {EnableC3Undemotion | EnablePkgCStateDemotion, PmfC1, 0, (1u << 27) | (1u << 29)},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Enables);
    SetUp();
    Flags(C.Flags);
    Config().FunctionEnables->Flags = C.Enables;
    // 0xFE leaves the package limit as read, which keeps this test to the demotion bits.
    Config().PackageCStateLimit = 0xFE;
    SetMsr(MSR_PKG_CST_CONFIG_CONTROL, C.Before | 0xABCD00000000ull);
    Control();
    for (unsigned T = 0; T < Threads(); ++T) {
      uint64_t Config = Msr(MSR_PKG_CST_CONFIG_CONTROL, T);
      EXPECT_EQ(Config & 0xFE000000, C.Expected);
      EXPECT_EQ(Config >> 32, 0xABCDu);
      EXPECT_FALSE(BitIsSet(Config, 15)) << "the lock is set later";
    }
  }
}

// With no state from the C-state mask, the limit goes from 5 to 0 and C1E is switched off even
// though PmfC1E is set. The capture base, MISC_ENABLE and the response limits must not be written
// at all, despite the latency supplied below.
TEST_F(CStates, OffClearsTheLimitAndC1EOnly) {
  Flags(PmfC1E | PmfC8 | PmfC6Sub1);  // nothing of the C-state mask
  SetMsr(MSR_PKG_CST_CONFIG_CONTROL, 0x5);
  SetMsr(MSR_POWER_CTL, 0x4005F);
  Latency(0, 2, 100);
  Control();
  for (unsigned T = 0; T < Threads(); ++T) {
    EXPECT_EQ(Msr(MSR_PKG_CST_CONFIG_CONTROL, T), 0u);
    EXPECT_FALSE(Written(MSR_PMG_IO_CAPTURE_BASE, T));
    EXPECT_FALSE(Written(IA32_MISC_ENABLE, T));
  }
  EXPECT_EQ(Msr(MSR_POWER_CTL), 0x4005Du) << "C1E cleared";
  for (uint32_t Index : kIrtl) EXPECT_FALSE(Written(Index));
  // Bytes 41 to 56 of the NVS area must read zero, so no C-state figure is offered while the
  // states are off.
  for (unsigned Offset = 41; Offset < 57; ++Offset) EXPECT_EQ(NvsBytes()[Offset], 0) << Offset;
}

TEST_F(CStates, C1EFollowsTheFlag) {
  for (uint32_t F : {uint32_t(PmfC1 | PmfC1E), uint32_t(PmfC1)}) {
    SCOPED_TRACE(F);
    // Starts bit 1 in the opposite state to the expected one, so the test passes only if the bit
    // is really changed.
    SetMsr(MSR_POWER_CTL, F & PmfC1E ? 0x4005D : 0x4005F);
    Flags(F);
    Control();
    EXPECT_EQ(Msr(MSR_POWER_CTL), F & PmfC1E ? 0x4005Fu : 0x4005Du);
  }
}

// A unit of n stands for 32^n nanoseconds, and the latency is limit x unit in whole microseconds.
// Limit 0x3B with unit 2 is 59 x 1024 = 60416 ns, hence 60. Unit 5 with limit 128 is exactly 2^32
// ns, which would wrap to 0 in 32 bits; it must saturate at 0xFFFF instead. Values too wide for
// their field are capped, not masked: 0x500 becomes 0x3FF and unit 9 becomes 7.
TEST_F(CStates, ResponseTimeLimitsAndLatencies) {
  struct Case {
    const char* Name;
    uint32_t Unit;
    uint16_t Limit;
    uint64_t Field;  // bits 15:0
    uint16_t Microseconds;
  } Cases[] = {
      {"unit 2", 2, 0x3B, 0x3B | 0x800 | 0x8000, 60},
      {"unit 3, widest limit", 3, 0x3FF, 0x3FF | 0xC00 | 0x8000, 33521},
      {"unit 4 saturates", 4, 100, 100 | 0x1000 | 0x8000, 0xFFFF},
      {"unit 5 saturates instead of wrapping", 5, 128, 128 | 0x1400 | 0x8000, 0xFFFF},
      {"unit 0", 0, 1000, 1000 | 0x8000, 1},
      {"limit wider than its field", 2, 0x500, 0x3FF | 0x800 | 0x8000, 1047},
      {"unit wider than its field", 9, 5, 5 | 0x1C00 | 0x8000, 0xFFFF},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    SetUp();
    Flags(PmfC1);
    Latency(0, C.Unit, C.Limit);
    constexpr uint64_t Kept = 0x0000ABCD00006000ull;  // 14:13 and 63:16 as read
    // Bits 12:0 start as ones, so old limit and unit bits that were merely ORed over would remain
    // visible.
    SetMsr(MSR_PKGC3_IRTL, Kept | 0x1FFF);
    Control();
    EXPECT_EQ(Msr(MSR_PKGC3_IRTL), Kept | C.Field);
    EXPECT_EQ(+Nvs()->C3MwaitHint, 0x10);
    EXPECT_EQ(+Nvs()->C3Latency, C.Microseconds);
  }
}

TEST_F(CStates, DeepLimitRegistersOnlyOnClassZero) {
  struct Case {
    uint32_t Signature;
    bool Programmed;
  } Cases[] = {{0x306C3, false}, {0x40661, false}, {0x40671, false}, {0x306D4, true}, {0x40651, true}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Signature);
    SetUp();
    // Replaces the signature after SetUp and before Control, because the class decides whether the
    // three deep registers are written.
    SetCpuid(CPUID_VERSION_INFO, {C.Signature, 0x100800, 0x7FFAFBFF, 0xBFEBFBFF});
    Flags(PmfC1 | PmfC8);
    for (unsigned K = 0; K < 6; ++K) Latency(K, 2, uint16_t(100 * (K + 1)));
    Control();
    // 0x8800 is the valid bit plus unit 2. The limits go up to 600 and fit in ten bits, so the OR
    // does not overlap.
    for (unsigned K = 0; K < 3; ++K) EXPECT_EQ(Msr(kIrtl[K]), 0x8800u | (100 * (K + 1)));
    for (unsigned K = 3; K < 6; ++K) {
      EXPECT_EQ(Written(kIrtl[K]), C.Programmed);
      if (C.Programmed) {
        EXPECT_EQ(Msr(kIrtl[K]), 0x8800u | (100 * (K + 1)));
      }
    }
    EXPECT_EQ(+Nvs()->DeepCMwaitHint, 0x40);
    EXPECT_EQ(+Nvs()->DeepCIoAddress, 0x417);
    EXPECT_EQ(+Nvs()->DeepCPower, 200);
    EXPECT_EQ(+Nvs()->DeepCLatency, 409) << "lat[3] is computed on every class";
  }
}

// Limits 100, 200 and 300 in unit 2 come out as 102, 204 and 307 microseconds, so each figure
// reveals which entry was used. C6 sub-state 1 needs both its flag and its enable, and then takes
// the third entry, 307. C7 sub-state 2 needs no enable, wins over sub-state 1, and keeps 204.
// Sub-state 3 needs the enable and gives hint 0x33 with 307.
TEST_F(CStates, MwaitHints) {
  struct Case {
    const char* Name;
    uint32_t Flags;
    uint32_t Enables;
    uint8_t C6Hint;
    uint16_t C6Latency;
    uint8_t C7Hint;
    uint16_t C7Latency;
  } Cases[] = {
      {"C6", PmfC1 | PmfC6, 0, 0x20, 204, 0, 0},
      {"C6 sub-state 1", PmfC1 | PmfC6 | PmfC6Sub1, EnableC6Sub1, 0x21, 307, 0, 0},
      {"C6 sub-state 1 not enabled", PmfC1 | PmfC6 | PmfC6Sub1, 0, 0x20, 204, 0, 0},
      {"C6 sub-state 1 enabled, not present", PmfC1 | PmfC6, EnableC6Sub1, 0x20, 204, 0, 0},
      {"C7", PmfC7, 0, 0x20, 204, 0x30, 204},
      {"C7 sub-state 1", PmfC7 | PmfC7Sub1, EnableC7SubStates, 0x20, 204, 0x31, 307},
      {"C7 sub-state 1 not enabled", PmfC7 | PmfC7Sub1, 0, 0x20, 204, 0x30, 204},
      {"C7 sub-state 2", PmfC7 | PmfC7Sub2, 0, 0x20, 204, 0x32, 204},
      {"C7 sub-state 3", PmfC7 | PmfC7Sub2 | PmfC7Sub3, EnableC7SubStates, 0x20, 204, 0x33, 307},
      {"sub-state 2 overrides sub-state 1", PmfC7 | PmfC7Sub2 | PmfC7Sub1, EnableC7SubStates, 0x20, 204, 0x32, 204},
      {"sub-state 2 without C7", PmfC1 | PmfC7Sub2, 0, 0x20, 204, 0x32, 204},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    SetUp();
    Flags(C.Flags);
    Config().FunctionEnables->Flags = C.Enables;
    for (unsigned K = 0; K < 3; ++K) Latency(K, 2, uint16_t(100 * (K + 1)));
    Control();
    const PmNvsArea& N = *Nvs();
    EXPECT_EQ(+N.C3MwaitHint, 0x10);
    EXPECT_EQ(+N.C3Latency, 102);
    EXPECT_EQ(+N.C6MwaitHint, C.C6Hint);
    EXPECT_EQ(+N.C6Latency, C.C6Latency);
    EXPECT_EQ(+N.C7MwaitHint, C.C7Hint);
    EXPECT_EQ(+N.C7Latency, C.C7Latency);
  }
}

// The deepest state present supplies all the figures. C10 takes latency entry 5, where 600 x 1024
// ns is 614 microseconds, and its I/O address is the base 0x414 plus 5. With C1 alone, all four
// stay zero.
TEST_F(CStates, DeepestStateFigures) {
  struct Case {
    uint32_t Flags;
    uint8_t Hint;
    uint16_t Io, Power, Latency;
  } Cases[] = {
      {PmfC1 | PmfC8 | PmfC9 | PmfC10, 0x60, 0x419, 200, 614},
      {PmfC1 | PmfC8 | PmfC9, 0x50, 0x418, 200, 512},
      {PmfC1 | PmfC8, 0x40, 0x417, 200, 409},
      {PmfC1, 0, 0, 0, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Flags);
    SetUp();
    Flags(C.Flags);
    for (unsigned K = 0; K < 6; ++K) Latency(K, 2, uint16_t(100 * (K + 1)));
    Control();
    EXPECT_EQ(+Nvs()->DeepCMwaitHint, C.Hint);
    EXPECT_EQ(+Nvs()->DeepCIoAddress, C.Io);
    EXPECT_EQ(+Nvs()->DeepCPower, C.Power);
    EXPECT_EQ(+Nvs()->DeepCLatency, C.Latency);
  }
}

TEST_F(CStates, IoBaseComesFromTheLpcBridgeAndBit30FromThePolicy) {
  struct Case {
    uint32_t Enables;
    bool Bit30;
  } Cases[] = {{0, true}, {DisablePowerCtlBit30, false}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Enables);
    SetUp();
    Flags(PmfC1 | PmfC3);
    Config().FunctionEnables->Flags = C.Enables;
    // Bit 30 starts opposite to the result expected, so leaving the register alone would fail both
    // rows.
    SetMsr(MSR_POWER_CTL, C.Bit30 ? 0x4005F : 0x4004005F);
    // The bridge register holds 0x0401. Its lowest bit is not part of the address, so the base is
    // 0x400 and the capture address 0x400 + 0x14 = 0x414. It must be in place before
    // ProgramCStates, which takes no base as an argument.
    Board().PciWrite({0, 31, 0}, 0x40, 2, 0x0401);
    Run([] {
      ProgramCStates();
      ProgramPowerCtlBit30();
    });
    for (unsigned T = 0; T < Threads(); ++T) EXPECT_EQ(GetBits(Msr(MSR_PMG_IO_CAPTURE_BASE, T), 15, 0), 0x414u);
    EXPECT_EQ(BitIsSet(Msr(MSR_POWER_CTL), 30), C.Bit30);
  }
}

}  // namespace
}  // namespace coretune_test
