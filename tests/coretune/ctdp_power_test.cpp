// The Config TDP path: package limits from the level table, the per-SKU
// tuning records, level selection, the MCHBAR mirror and its S3 records.
#include "coretune/power_limit_helpers.h"
#include "tests/coretune/power_fixture.h"

namespace coretune_test {
namespace {

// Runs the steps of the Config TDP path on simulated registers, first one at a time and finally as
// a whole through ProgramPowerLimits. The level table in the PmNvsArea is the common input:
// package limits, level selection and the MCHBAR mirror read it, while the SKU tuning rewrites its
// PL2 values. MSR_PKG_POWER_LIMIT starts from a pattern with bits set outside the programmed
// fields, so a write that does not keep what it read is noticed. Many loops call SetUp() again for
// each case because the steps change the table and the registers.
constexpr uint64_t kPkgKept = 0x7FAA00005A018000ull;       // 62:48, 31:24, clamp and PL1 enable
constexpr uint64_t kPkgFieldMask = 0x0000FFFF00FE7FFFull;  // PL2 and its enable, window, PL1

class ConfigTdp : public PowerFixture {
 protected:
  void SetUp() override {
    PowerFixture::SetUp();
    Start();
    // The largest powers sit in the last level, so a search that ignores the level count gives a
    // different answer from one that respects it.
    SetLevels({{120, 150, 10, 0, 0x1D, 2}, {80, 100, 10, 1, 0x17, 5}, {200, 250, 10, 2, 0x21, 1}});
    SetMsr(MSR_PKG_POWER_LIMIT, kPkgKept);
  }
  void SetLevels(std::vector<PmNvsCtdpLevel> Levels) {
    // The table has three slots, so a longer list would write past them.
    Nvs()->CtdpLevelCount = uint8_t(Levels.size());
    for (size_t I = 0; I < Levels.size(); ++I) Nvs()->CtdpLevel[I] = Levels[I];
  }
  uint64_t Pkg() { return Msr(MSR_PKG_POWER_LIMIT); }
};

TEST_F(ConfigTdp, PackageLimitsFromTheLevelsOrTheMaximumPower) {
  struct Case {
    const char* Name;
    uint16_t MaxPower;
    uint8_t Count;
    uint64_t Pl1, Pl2;
  } Cases[] = {
      {"largest of three levels", 0, 3, 200, 250},
      {"only the levels counted", 0, 2, 120, 150},
      {"no levels", 0, 0, 0, 0},
      {"maximum power", 400, 3, 400, 500},
      {"maximum power, 1.25 rounded", 3, 3, 3, 4},
      {"PL2 bounded to the field", 0x7000, 3, 0x7000, 0x7FFF},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    SetMsr(MSR_PKG_POWER_LIMIT, kPkgKept);
    SetPart(0, 0, C.MaxPower);
    Nvs()->CtdpLevelCount = C.Count;
    Run([] { ProgramCtdpPowerLimits(); });
    EXPECT_EQ(GetBits(Pkg(), 14, 0), C.Pl1);
    EXPECT_EQ(GetBits(Pkg(), 46, 32), C.Pl2);
    EXPECT_TRUE(BitIsSet(Pkg(), 47));
    EXPECT_EQ(Pkg() & ~kPkgFieldMask, kPkgKept & ~kPkgFieldMask) << "enable, clamp and 31:24 as read";
  }
}

TEST_F(ConfigTdp, TimeWindowFromTheCustomLevelOrTheDefault) {
  struct Case {
    uint8_t Mode;
    uint32_t PolicySeconds;
    uint32_t WrittenBack;
    uint8_t Code;
  } Cases[] = {{1, 56, 56, 0x2D}, {0, 56, 28, 0x6E}, {2, 56, 28, 0x6E}};
  // One of the ids with the long window, which is why the default here is 28 s.
  gCoreTune.HostBridgeDeviceId = 0x1604;
  for (const Case& C : Cases) {
    SCOPED_TRACE(int(C.Mode));
    Config().CtdpSettings->Mode = C.Mode;
    Config().CtdpSettings->Level[0].PowerLimit1Time = 10;
    Limits().PowerLimit1Time = C.PolicySeconds;
    Run([] { ProgramCtdpPowerLimits(); });
    EXPECT_EQ(GetBits(Pkg(), 23, 17), C.Code);
    EXPECT_EQ(+Limits().PowerLimit1Time, C.WrittenBack);
  }
}

class SkuTuning : public ConfigTdp {
 protected:
  void Use(uint32_t Signature, uint16_t Tdp) {
    Nvs()->CpuSignature = Signature;
    SetPart(Tdp);
    // 0x111 in both limits is a marker that no record produces: finding it afterwards means the
    // field was not written.
    SetMsr(MSR_PKG_POWER_LIMIT, kPkgKept | (0x111ull << 32) | 0x111);
  }
  std::vector<uint16_t> NvsPowers() {
    std::vector<uint16_t> P;
    // Reads all three slots whatever the count says. The unary plus copies each value, since a
    // reference must not be bound to a packed field.
    for (const PmNvsCtdpLevel& L : Nvs()->CtdpLevel) P.push_back(+L.PowerLimit1), P.push_back(+L.PowerLimit2);
    return P;
  }
  unsigned SkuReads() {
    unsigned N = 0;
    for (const sim::PcuMailboxCommand& M : Mailbox().Log()) N += M.Command == 0x80002A03;
    return N;
  }
};

TEST_F(SkuTuning, RecordWithAMatchValueFollowsTheMailbox) {
  struct Case {
    const char* Name;
    uint32_t Reply;
    bool NeverIdle;
    bool Applies;
  } Cases[] = {
      {"identity 40", 40u << 3, false, true},
      {"identity 0", 0x7, false, true},
      {"failing read", 0, true, true},
      {"identity 41", 41u << 3, false, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Restores the level table, whose PL2 values a matching record has overwritten.
    SetUp();
    Use(0x40651, 224);  // 28 W
    Mailbox().SetReply(0x80002A03, C.Reply);
    Mailbox().NeverIdle = C.NeverIdle;
    Run([] { ApplySkuTuningTable(); });
    // A mailbox that never goes idle logs no command, so there is nothing to count.
    if (!C.NeverIdle) {
      EXPECT_EQ(SkuReads(), 1u);
    }
    EXPECT_EQ(GetBits(Pkg(), 14, 0), 0x111u) << "record 3 has no PL1";
    // 280 units at 8 per watt are 35 W, 1.25 times the 28 W TDP. The same PL2 goes into every
    // level slot while the slots' PL1 values stay.
    EXPECT_EQ(GetBits(Pkg(), 46, 32), C.Applies ? 280u : 0x111u);
    std::vector<uint16_t> Expected = C.Applies ? std::vector<uint16_t>{120, 280, 80, 280, 200, 280}
                                               : std::vector<uint16_t>{120, 150, 80, 100, 200, 250};
    EXPECT_EQ(NvsPowers(), Expected);
  }
}

TEST_F(SkuTuning, RecordsByClassAndTdp) {
  struct Case {
    const char* Name;
    uint32_t Signature;
    uint16_t Tdp;
    uint32_t Units;
    uint64_t Pl1, Pl2;
    std::vector<uint16_t> Nvs;
  } Cases[] = {
      {"57 W", 0x40651, 456, 8, 536, 670, {120, 670, 80, 670, 200, 670}},
      {"15 W", 0x40651, 120, 8, 200, 200, {120, 200, 80, 200, 200, 200}},
      {"15 W and one unit more: the TDP in whole hundredths",
       0x40651,
       3841,
       256,
       6400,
       6400,
       {120, 6400, 80, 6400, 200, 6400}},
      {"11.5 W", 0x40651, 92, 8, 0x111, 200, {120, 200, 80, 200, 200, 200}},
      {"4.5 W", 0x306D4, 36, 8, 48, 120, {120, 120, 80, 120, 200, 120}},
      {"28 W, levels only", 0x306D4, 224, 8, 0x111, 0x111, {120, 280, 80, 280, 200, 280}},
      {"47 W at 16 units/W", 0x306D4, 752, 16, 0x111, 0x111, {120, 940, 80, 940, 200, 940}},
      {"no table for 0x306C3", 0x306C3, 120, 8, 0x111, 0x111, {120, 150, 80, 100, 200, 250}},
      {"no record for 84 W", 0x40651, 672, 8, 0x111, 0x111, {120, 150, 80, 100, 200, 250}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    SetUp();
    gCoreTune.PowerUnitsPerWatt = C.Units;
    Use(C.Signature, C.Tdp);
    Run([] { ApplySkuTuningTable(); });
    EXPECT_EQ(GetBits(Pkg(), 14, 0), C.Pl1);
    EXPECT_EQ(GetBits(Pkg(), 46, 32), C.Pl2);
    EXPECT_EQ(Pkg() & ~kPkgFieldMask, kPkgKept & ~kPkgFieldMask);
    EXPECT_EQ(NvsPowers(), C.Nvs);
    EXPECT_EQ(SkuReads(), 0u) << "records without a match value need no mailbox";
  }
}

TEST_F(ConfigTdp, SelectLevel) {
  struct Case {
    uint8_t Level, Count, Lock;
    uint8_t Selected;
  } Cases[] = {{5, 3, 0, 0}, {0xFF, 3, 0, 0}, {2, 3, 0, 2}, {1, 1, 0, 0}, {1, 3, 1, 1}, {1, 3, 2, 1}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(int(C.Level));
    SetUp();
    Nvs()->CtdpLevelCount = C.Count;
    Limits().CtdpLock = C.Lock;
    SetMsr(MSR_CONFIG_TDP_CONTROL, 0xFFFF);
    SetMsr(MSR_TURBO_ACTIVATION_RATIO, 0x7FFFFF00);
    uint8_t Level = C.Level;
    Run([Level] { SelectCtdpLevel(Level); });
    const PmNvsCtdpLevel& L = Nvs()->CtdpLevel[C.Selected];
    uint64_t Lock = C.Lock == 1 ? 1ull << 31 : 0;
    // The stored TAR ratio is one below the boot ratio: 0x1D for level 0 gives 0x1E.
    EXPECT_EQ(gCoreTune.CtdpBootRatio, +L.TarRatio + 1);
    EXPECT_EQ(+Nvs()->PStateLimitIndex, +L.PStateIndex);
    EXPECT_EQ(Msr(MSR_CONFIG_TDP_CONTROL), 0xFFFCu | C.Selected | Lock) << "15:2 kept";
    EXPECT_EQ(Msr(MSR_TURBO_ACTIVATION_RATIO), 0x7FFFFF00u | +L.TarRatio | Lock);
  }
}

TEST_F(ConfigTdp, LockedControlRegistersAreLeftAlone) {
  struct Case {
    uint64_t Control, Activation;
    bool ControlWritten, ActivationWritten;
  } Cases[] = {
      {0x80000000, 0x00000010, false, true},
      {0x00000001, 0x80000010, true, false},
      {0x100000000ull, 0x00000010, false, true},  // any bit above 31 counts as locked
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Control);
    SetUp();
    SetMsr(MSR_CONFIG_TDP_CONTROL, C.Control);
    SetMsr(MSR_TURBO_ACTIVATION_RATIO, C.Activation);
    Run([] { SelectCtdpLevel(2); });
    EXPECT_EQ(Written(MSR_CONFIG_TDP_CONTROL), C.ControlWritten);
    EXPECT_EQ(Written(MSR_TURBO_ACTIVATION_RATIO), C.ActivationWritten);
    EXPECT_EQ(Msr(MSR_CONFIG_TDP_CONTROL), C.ControlWritten ? 2 : C.Control);
    // 0x10 becomes 0x21, not 0x31: the old ratio is replaced, not merged with the new one.
    EXPECT_EQ(Msr(MSR_TURBO_ACTIVATION_RATIO), C.ActivationWritten ? 0x21 : C.Activation);
  }
}

TEST_F(ConfigTdp, MirrorTakesTheLevelLimitsAndIsRecorded) {
  struct Case {
    const char* Name;
    uint8_t Level;
    uint16_t Pl1, Pl2;  // level power (the selected entry is overwritten with these)
    uint8_t Entry;
  } Cases[] = {
      {"level 1", 1, 80, 100, 1},
      {"a level beyond the count mirrors level 0", 7, 120, 150, 0},
      {"power wider than the field", 2, 0x9000, 0x8001, 2},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    SetUp();
    Nvs()->CtdpLevel[C.Entry].PowerLimit1 = C.Pl1;
    Nvs()->CtdpLevel[C.Entry].PowerLimit2 = C.Pl2;
    SetMsr(MSR_PKG_POWER_LIMIT, 0x00C2000000418000ull);  // MSR 31:15 and 63:47 patterns
    SetMmio(MCHBAR_PKG_POWER_LIMIT_LOW, 0x10006123);
    SetMmio(MCHBAR_PKG_POWER_LIMIT_HIGH, 0x20000123);
    uint8_t Level = C.Level;
    Run([Level] { MirrorCtdpPowerLimits(Level); });
    // The result combines three sources: the top byte already in MCHBAR, the enable, clamp and
    // window bits of the MSR, and the level's power. For level 1 that is 0x10418050, with the old
    // 0x6123 gone.
    uint32_t Low = 0x10000000 | 0x00418000 | (C.Pl1 > 0x7FFF ? 0x7FFF : C.Pl1);
    uint32_t High = 0x20000000 | 0x00C20000 | (C.Pl2 > 0x7FFF ? 0x7FFF : C.Pl2);
    EXPECT_EQ(Mmio(MCHBAR_PKG_POWER_LIMIT_LOW), Low);
    EXPECT_EQ(Mmio(MCHBAR_PKG_POWER_LIMIT_HIGH), High);
    // The MSR is only a source for the mirror; just the level 0xFF path writes it.
    EXPECT_FALSE(Written(MSR_PKG_POWER_LIMIT));
    ASSERT_EQ(BootScript().Entries.size(), 2u);
    EXPECT_EQ(BootScript().Entries[0].Address, MchBar() + MCHBAR_PKG_POWER_LIMIT_LOW);
    // The script must hold the same values as the registers, low half first, so that resume
    // restores what this boot programmed.
    EXPECT_EQ(BootScript().Entries[0].Values, std::vector<uint64_t>{Low});
    EXPECT_EQ(BootScript().Entries[1].Address, MchBar() + MCHBAR_PKG_POWER_LIMIT_HIGH);
    EXPECT_EQ(BootScript().Entries[1].Values, std::vector<uint64_t>{High});
  }
}

TEST_F(ConfigTdp, MirrorOfLevel0xFFWritesTheMsrInstead) {
  SetMmio(MCHBAR_PKG_POWER_LIMIT_LOW, 0x1234);
  Run([] { MirrorCtdpPowerLimits(0xFF); });
  // Bit 47 is clear in the starting value and stays clear, unlike in ProgramCtdpPowerLimits, which
  // sets it.
  EXPECT_EQ(Pkg(), kPkgKept | (150ull << 32) | 120) << "limits of level 0, enables untouched";
  EXPECT_EQ(Mmio(MCHBAR_PKG_POWER_LIMIT_LOW), 0x1234u);
  EXPECT_TRUE(BootScript().Entries.empty());
}

TEST_F(ConfigTdp, WholeStepRecordsTheMirrorThenTheClamp) {
  Nvs()->CpuSignature = 0x306C3;  // clamped without the mailbox
  Nvs()->CtdpBootLevel = 1;
  Config().CtdpSettings->Mode = 1;
  // With the clamp bit clear in the MSR the mirror cannot supply it, so finding bit 16 in MCHBAR
  // below proves that the later clamp step ran.
  SetMsr(MSR_PKG_POWER_LIMIT, kPkgKept & ~(1ull << 16));
  SetMmio(MCHBAR_PKG_POWER_LIMIT_LOW, 0);
  SetMmio(MCHBAR_PKG_POWER_LIMIT_HIGH, 0);
  Run([] { ProgramPowerLimits(true); });
  uint64_t Low = MchBar() + MCHBAR_PKG_POWER_LIMIT_LOW;
  uint64_t High = MchBar() + MCHBAR_PKG_POWER_LIMIT_HIGH;
  std::vector<std::pair<uint16_t, uint64_t>> Expected = {
      {EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, Low},
      {EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, High},
      {EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, Low},
  };
  EXPECT_EQ(ScriptEntries(), Expected);
  EXPECT_EQ(BootScript().Entries[2].Values[0], Mmio(MCHBAR_PKG_POWER_LIMIT_LOW));
  EXPECT_TRUE(BitIsSet(Mmio(MCHBAR_PKG_POWER_LIMIT_LOW), 16));
  EXPECT_EQ(GetBits(Mmio(MCHBAR_PKG_POWER_LIMIT_LOW), 14, 0), 80u) << "level 1's PL1";
  EXPECT_EQ(GetBits(Msr(MSR_CONFIG_TDP_CONTROL), 1, 0), 1u);
  EXPECT_EQ(gCoreTune.CtdpBootRatio, 0x18);
}

}  // namespace
}  // namespace coretune_test
