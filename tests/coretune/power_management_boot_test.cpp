// Whole CoreTuneDxe boots on the built-in boards, one per signature class:
// no board faults, the closing step's locks as the policy asks, and a resume
// script that brings every recorded register back after S3.
#include "interfaces/coretune/pstate_info.h"
#include "sim/board/chipset.h"
#include "sim/platform/s3_resume.h"
#include "tests/coretune/power_fixture.h"

namespace coretune_test {
namespace {

class PowerManagementBoot : public PowerFixture {};

TEST_F(PowerManagementBoot, EverySignatureClassBootsCleanAndResumes) {
  const char* Boards[] = {"desktop-306c3", "ultrabook-306d4", "mobile-40651", "desktop-40661", "desktop-40671"};
  for (const char* Name : Boards) {
    SCOPED_TRACE(Name);
    Boot(Name);
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
    Plat().FinishBoot();
    EXPECT_TRUE(Plat().Faults().empty()) << ::testing::PrintToString(Plat().Faults());
    EXPECT_TRUE(HasGuid(ProtocolsOn(gCoreTune.PStateInfoHandle), PM_INIT_DONE_PROTOCOL_GUID));

    // The closing step ran: the ratio list was filled, and the locks follow the policy.
    uint8_t Locks = *Policy().LockSettings;
    bool PowerLock = Limits().PowerLimitLock != 0;
    for (unsigned T = 0; T < Board().ThreadCount(); ++T)
      EXPECT_EQ(BitIsSet(Msr(MSR_PKG_CST_CONFIG_CONTROL, T), 15), (Locks & LockCStateConfig) != 0) << T;
    EXPECT_EQ(BitIsSet(Msr(MSR_PKG_POWER_LIMIT), 63), PowerLock);
    EXPECT_EQ(BitIsSet(Msr(MSR_DRAM_POWER_LIMIT), 63), PowerLock);
    EXPECT_EQ(BitIsSet(Msr(MSR_FLEX_RATIO), 20), (Locks & LockFlexRatio) != 0);
    EXPECT_EQ(BitIsSet(Msr(MSR_POWER_CTL), 23), (Locks & LockPowerCtl) != 0);
    EXPECT_TRUE(BitIsSet(Msr(MSR_PKG_POWER_LIMIT), 15)) << "PL1 enabled";
    EXPECT_EQ(gCoreTune.MchBarSkipped, 0u) << "MCHBAR is programmed on these boards";

    // The SMI byte is the resume script's last entry.
    ASSERT_FALSE(BootScript().Entries.empty());
    const sim::BootScriptEntry& Last = BootScript().Entries.back();
    EXPECT_EQ(Last.Opcode, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE);
    EXPECT_EQ(Last.Address, 0xB2u);

    sim::S3ReplayCheck S3 = sim::CheckS3Replay(Plat());
    EXPECT_TRUE(S3.Ok) << ::testing::PrintToString(S3.Mismatches);
    EXPECT_GE(S3.Compared, 1u);
  }
}

// Without an ACPI base there is no PM timer: every stall gives up after a
// bounded number of reads and the boot finishes; the board records the reads.
TEST_F(PowerManagementBoot, BootFinishesWithoutAnAcpiBase) {
  for (const char* Name : {"ultrabook-306d4", "mobile-40651"}) {  // boards whose steps use the mailbox
    SCOPED_TRACE(Name);
    BootWith(R"({"pci": {"0:31.0": {"0x40": "0x0"}}})", Name);
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
    EXPECT_TRUE(HasGuid(ProtocolsOn(gCoreTune.PStateInfoHandle), PM_INIT_DONE_PROTOCOL_GUID));
    EXPECT_GT(Board().TheChipset().AbsentPmTimerReads, 0u);
    ASSERT_EQ(Board().Faults().size(), 1u);
    EXPECT_NE(Board().Faults()[0].find("ACPI base"), std::string::npos);
    ExpectFaults = true;
  }
}

TEST_F(PowerManagementBoot, ConfigTdpPathOnlyWhenLevelsExist) {
  struct Case {
    const char* Board;
    bool Levels;
  } Cases[] = {{"ultrabook-306d4", true}, {"desktop-40671", true}, {"desktop-306c3", false}, {"mobile-40651", false}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Board);
    Boot(C.Board);
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
    const PmNvsArea& N = *Nvs();
    const PmNvsCtdpLevel& Level = N.CtdpLevel[N.CtdpBootLevel < N.CtdpLevelCount ? N.CtdpBootLevel : 0];
    EXPECT_EQ(Written(MSR_TURBO_ACTIVATION_RATIO), C.Levels);
    EXPECT_EQ(gCoreTune.CtdpBootRatio, C.Levels ? +Level.TarRatio + 1 : 0);
    if (C.Levels) {
      EXPECT_EQ(GetBits(Msr(MSR_TURBO_ACTIVATION_RATIO), 7, 0), +Level.TarRatio);
      EXPECT_EQ(GetBits(Mmio(MCHBAR_PKG_POWER_LIMIT_LOW), 14, 0), +Level.PowerLimit1);
      EXPECT_EQ(GetBits(Msr(IA32_PERF_CTL), 14, 8), +Level.TarRatio) << "boot ratio of the selected level";
    } else {
      EXPECT_EQ(+N.CtdpLevelCount, 1);
      EXPECT_EQ(+N.CtdpLevel[0].PowerLimit1, GetBits(Msr(MSR_PKG_POWER_LIMIT), 14, 0));
    }
  }
}

TEST_F(PowerManagementBoot, FailedTableLoadSkipsPowerLimitsAndLocks) {
  BootWith(R"({"faults": {"absent_protocols": ["389F751F-1838-4388-8390-CD8154BD27F8"]}})");
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  for (uint32_t Index : {MSR_PKG_POWER_LIMIT, MSR_PL3_CONTROL, MSR_DRAM_POWER_LIMIT, MSR_ADJUST_VALUE,
                         MSR_CONFIG_TDP_CONTROL, MSR_TURBO_ACTIVATION_RATIO, IA32_PERF_CTL, IA32_THERM_INTERRUPT})
    for (unsigned T = 0; T < Board().ThreadCount(); ++T) EXPECT_FALSE(Written(Index, T)) << std::hex << Index;
  for (unsigned T = 0; T < Board().ThreadCount(); ++T)
    EXPECT_FALSE(BitIsSet(Msr(MSR_PKG_CST_CONFIG_CONTROL, T), 15));
  EXPECT_FALSE(BitIsSet(Msr(MSR_POWER_CTL), 23));
  EXPECT_FALSE(BitIsSet(Msr(MSR_FLEX_RATIO), 20));
  for (const sim::BootScriptEntry& E : BootScript().Entries) EXPECT_NE(E.Address, 0xB2u);
  EXPECT_TRUE(HasGuid(ProtocolsOn(gCoreTune.PStateInfoHandle), PM_INIT_DONE_PROTOCOL_GUID));
}

}  // namespace
}  // namespace coretune_test
