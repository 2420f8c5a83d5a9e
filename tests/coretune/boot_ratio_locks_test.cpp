// Closing step: the boot ratio on every processor, the resume-script SMI byte
// and the five lock bits.
#include "fwsupport/hardware_access.h"
#include "tests/coretune/power_fixture.h"

namespace coretune_test {
namespace {

// Gives the processors different starting ratios, 0x22 on thread 0, 0x10 elsewhere, so that
// spreading the boot processor's value is visible on the others.
class BootRatioLocks : public PowerFixture {
 protected:
  // Also called again from inside tests, to return to this same starting state between cases; a
  // test's own overrides must therefore come after it.
  void SetUp() override {
    PowerFixture::SetUp();
    Start();
    gCoreTune.Cpuid1Registers[2] = 1u << 7;  // enhanced ratio control
    Nvs()->PmFeatureFlags = PmfPStates;
    // Ratio 0x10 in bits 14:8. The thread-specific values follow so that they stand on threads 0
    // and 3.
    SetMsr(IA32_PERF_CTL, 0x1000);
    SetThreadMsr(0, IA32_PERF_CTL, 0x2200);  // the boot processor's own target, ratio 0x22
    SetThreadMsr(3, IA32_PERF_CTL, 0x1001);  // bits outside the ratio stay
  }
  void Sync() {
    Run([] { SyncBootRatio(); });
  }
  // One entry per thread, in thread order, holding just the seven-bit ratio field, so 0x7F is the
  // largest value possible.
  std::vector<uint64_t> Ratios() {
    std::vector<uint64_t> R;
    for (unsigned T = 0; T < Board().ThreadCount(); ++T) R.push_back(GetBits(Msr(IA32_PERF_CTL, T), 14, 8));
    return R;
  }
  std::vector<uint64_t> All(uint64_t Ratio) { return std::vector<uint64_t>(Board().ThreadCount(), Ratio); }
};

TEST_F(BootRatioLocks, PlainPathSpreadsTheBootProcessorsRatio) {
  Sync();
  EXPECT_EQ(gCoreTune.SavedTargetRatio, 0x22);
  EXPECT_EQ(Ratios(), All(0x22));
  // Started as 0x1001: the ratio field goes from 0x10 to 0x22 while bit 0 survives, so the update
  // must read, modify and write each processor's own register.
  EXPECT_EQ(Msr(IA32_PERF_CTL, 3), 0x2201u);
}

TEST_F(BootRatioLocks, ConfigTdpRatio) {
  // With PmfPStates the ratio is one below CtdpBootRatio (25 gives 24); without it the number is
  // used as is. 256 doesn't fit the field and must saturate at 0x7F, since plain truncation would
  // leave 0. The boot processor's own 0x22 is not used in any of these cases.
  struct Case {
    uint32_t Features;
    uint16_t CtdpBootRatio;
    uint64_t Ratio;
  } Cases[] = {{PmfPStates, 25, 24}, {0, 25, 25}, {PmfPStates, 256, 0x7F}, {0, 256, 0x7F}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.CtdpBootRatio);
    SetUp();
    Nvs()->PmFeatureFlags = C.Features;
    gCoreTune.CtdpBootRatio = C.CtdpBootRatio;
    Sync();
    EXPECT_EQ(Ratios(), All(C.Ratio));
  }
}

TEST_F(BootRatioLocks, NoRatioWithoutEnhancedRatioControl) {
  gCoreTune.Cpuid1Registers[2] = 0;
  // Runs the whole closing step rather than SyncBootRatio alone, to show that skipping the ratio
  // doesn't skip the locks that follow.
  Run([] { FinishPowerManagement(); });
  for (unsigned T = 0; T < Board().ThreadCount(); ++T) EXPECT_FALSE(Written(IA32_PERF_CTL, T));
  EXPECT_EQ(gCoreTune.SavedTargetRatio, 0);
  EXPECT_TRUE(BitIsSet(Msr(MSR_PKG_POWER_LIMIT), 63)) << "the locks are still applied";
}

TEST_F(BootRatioLocks, TransitionsEnabledOnlyAroundTheUpdate) {
  // 0x850089 has bit 16 set; masking it out leaves 0x840089, the disabled state that the driver
  // must restore afterwards.
  SetMsr(IA32_MISC_ENABLE, 0x850089 & ~(1u << 16));
  Sync();
  EXPECT_FALSE(BitIsSet(Msr(IA32_MISC_ENABLE), 16));
  // On the boot processor: enabled, then the ratio written, then disabled again.
  std::vector<std::pair<uint32_t, bool>> Bsp;
  // The log keeps write order, so filtering it to one thread and two registers gives the sequence
  // to compare. The flag matters only for IA32_MISC_ENABLE; for the ratio write it is a constant
  // true.
  for (const auto& W : Board().MsrWriteLog())
    if (W.Thread == 0 && (W.Index == IA32_MISC_ENABLE || W.Index == IA32_PERF_CTL))
      Bsp.push_back({W.Index, W.Index == IA32_MISC_ENABLE ? BitIsSet(W.Value, 16) : true});
  std::vector<std::pair<uint32_t, bool>> Expected = {
      {IA32_MISC_ENABLE, true}, {IA32_PERF_CTL, true}, {IA32_MISC_ENABLE, false}};
  EXPECT_EQ(Bsp, Expected);

  SetUp();  // already enabled: left alone
  Sync();
  EXPECT_FALSE(Written(IA32_MISC_ENABLE));
}

TEST_F(BootRatioLocks, LocksFollowThePolicy) {
  // PowerLimitLock is independent of the settings byte and governs both power limit registers. The
  // value 2 shows that any nonzero setting locks, not just 1.
  struct Case {
    uint8_t Settings;
    uint8_t PowerLimitLock;
  } Cases[] = {{7, 1}, {0, 0}, {LockCStateConfig, 0}, {LockFlexRatio | LockPowerCtl, 2}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(int(C.Settings));
    SetUp();
    // With the board's lock rules off, a set bit could be cleared: shows that
    // the driver clears what the policy does not ask for.
    for (uint32_t Index : {MSR_PKG_CST_CONFIG_CONTROL, MSR_PKG_POWER_LIMIT, MSR_FLEX_RATIO, MSR_POWER_CTL,
                           MSR_DRAM_POWER_LIMIT})
      Board().Msr(Index)->LockBit = -1;
    // Every register starts with its lock bit set beside other bits. Here 0x8403 must end as 0x403
    // when the lock isn't requested and stay 0x8403 when it is, so the neighbours are checked too.
    SetMsr(MSR_PKG_CST_CONFIG_CONTROL, 0x8000 | 0x403);
    SetMsr(MSR_PKG_POWER_LIMIT, (1ull << 63) | 0x8078);
    SetMsr(MSR_FLEX_RATIO, 1u << 20);
    SetMsr(MSR_POWER_CTL, (1u << 23) | 0x4005F);
    SetMsr(MSR_DRAM_POWER_LIMIT, (1ull << 63) | 0x1234);
    *Policy().LockSettings = C.Settings;
    Limits().PowerLimitLock = C.PowerLimitLock;
    Run([] { LockPowerManagement(); });
    bool PowerLock = C.PowerLimitLock != 0;
    // This register is checked on every thread, so the lock has to reach the application
    // processors as well.
    for (unsigned T = 0; T < Board().ThreadCount(); ++T)
      EXPECT_EQ(Msr(MSR_PKG_CST_CONFIG_CONTROL, T), 0x403u | ((C.Settings & LockCStateConfig) ? 0x8000u : 0)) << T;
    EXPECT_EQ(Msr(MSR_PKG_POWER_LIMIT), 0x8078u | (PowerLock ? 1ull << 63 : 0));
    EXPECT_EQ(BitIsSet(Msr(MSR_FLEX_RATIO), 20), (C.Settings & LockFlexRatio) != 0);
    EXPECT_EQ(Msr(MSR_POWER_CTL), 0x4005Fu | ((C.Settings & LockPowerCtl) ? 1u << 23 : 0));
    EXPECT_EQ(Msr(MSR_DRAM_POWER_LIMIT), 0x1234u | (PowerLock ? 1ull << 63 : 0));
  }
}

TEST_F(BootRatioLocks, NoPolicyRecordLocksTheCStateConfiguration) {
  // A missing policy record counts as a request to lock, unlike a record whose settings are 0,
  // which clears the bit.
  Run([] { SetCStateConfigLock(nullptr); });
  EXPECT_TRUE(BitIsSet(Msr(MSR_PKG_CST_CONFIG_CONTROL), 15));
}

TEST_F(BootRatioLocks, LockedRegistersKeepWhatTheDriverWrote) {
  Run([] { FinishPowerManagement(); });
  uint64_t Config = Msr(MSR_PKG_CST_CONFIG_CONTROL);
  uint64_t Limit = Msr(MSR_PKG_POWER_LIMIT);
  ASSERT_TRUE(BitIsSet(Config, 15));
  ASSERT_TRUE(BitIsSet(Limit, 63));
  // The board's lock rules are still on here, so these zero writes must have no effect on the
  // locked bits.
  Run([] {
    WriteMsr(MSR_PKG_CST_CONFIG_CONTROL, 0);
    WriteMsr(MSR_PKG_POWER_LIMIT, 0);
  });
  // Only the low 16 bits are compared for this register, whereas the power limit must match in
  // full.
  EXPECT_EQ(GetBits(Msr(MSR_PKG_CST_CONFIG_CONTROL), 15, 0), GetBits(Config, 15, 0));
  EXPECT_EQ(Msr(MSR_PKG_POWER_LIMIT), Limit);
}

TEST_F(BootRatioLocks, ResumeSmiByteIsRecordedNotWritten) {
  Config().ResumeSwSmiValue = 0x4D;
  Run([] { FinishPowerManagement(); });
  ASSERT_EQ(BootScript().Entries.size(), 1u);
  const sim::BootScriptEntry& E = BootScript().Entries[0];
  EXPECT_EQ(E.Opcode, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE);
  EXPECT_EQ(E.Width, EfiBootScriptWidthUint8);
  EXPECT_EQ(E.Address, 0xB2u);
  EXPECT_EQ(E.Values, std::vector<uint64_t>{0x4D});
  // The byte belongs in the boot script alone, to be replayed on resume; writing the port now
  // would raise the SMI during this boot.
  for (const sim::IoWrite& W : Board().IoWrites()) EXPECT_NE(W.Port, 0xB2);
}

}  // namespace
}  // namespace coretune_test
