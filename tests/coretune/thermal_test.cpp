// Thermal control: per-processor thermal bits, the temperature figures, and
// the thermal-policy bits of MSR_POWER_CTL with its lock honoured.
#include "tests/coretune/power_fixture.h"

namespace coretune_test {
namespace {

class Thermal : public PowerFixture {
 protected:
  // Also called by the tests at the start of each case, to get a new board and policy. The feature
  // flags are set last because the NVS area they live in exists only after Start().
  void SetUp() override {
    PowerFixture::SetUp();
    Start();
    Nvs()->PmFeatureFlags = PmfThermalMonitor;
  }
  // Returns a reference into the policy the driver reads, so assigning to it changes the setting.
  // Fetch it again after each SetUp().
  uint16_t& ThermalFlags() { return Config().ThermalSettings->Flags; }
};

TEST_F(Thermal, TemperatureFigures) {
  struct Case {
    uint64_t Target;
    bool Report;
    uint8_t Plus5, Plus8, MinusOffset;
  } Cases[] = {
      {(100u << 16) | (10u << 8), true, 105, 108, 90},
      {(100u << 16) | (10u << 8), false, 0, 0, 0},
      {(253u << 16) | (255u << 8), true, 2, 5, 254},  // 8-bit arithmetic
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Target);
    SetUp();
    SetMsr(MSR_TEMPERATURE_TARGET, C.Target);
    ThermalFlags() = C.Report ? ReportTempTargets : 0;
    Run([] { ProgramThermalControl(); });
    EXPECT_EQ(+Nvs()->TempTargetPlus5, C.Plus5);
    EXPECT_EQ(+Nvs()->TempTargetPlus8, C.Plus8);
    EXPECT_EQ(+Nvs()->TempTargetMinusOffset, C.MinusOffset);
  }
}

TEST_F(Thermal, EveryProcessorGetsItsThermalBits) {
  for (bool Monitor : {true, false}) {
    SCOPED_TRACE(Monitor);
    SetUp();
    ThermalFlags() = Monitor ? EnableThermalMonitor : 0;
    // Bit 3 starts out opposite to the wanted state, so a driver that left the register alone
    // would fail in both rounds.
    SetMsr(IA32_MISC_ENABLE, Monitor ? 0x850081 : 0x850089);
    SetMsr(MSR_MISC_PWR_MGMT, 0);
    SetMsr(IA32_THERM_INTERRUPT, 0x3);
    Run([] { ProgramThermalControl(); });
    for (unsigned T = 0; T < Board().ThreadCount(); ++T) {
      SCOPED_TRACE(T);
      EXPECT_EQ(Msr(IA32_MISC_ENABLE, T), Monitor ? 0x850089u : 0x850081u);
      EXPECT_EQ(Msr(MSR_MISC_PWR_MGMT, T), 1u << 22);
      // Bit 4 is added to the 0x3 written above, so the two bits already set have to survive.
      EXPECT_EQ(Msr(IA32_THERM_INTERRUPT, T), 0x13u);
    }
  }
}

TEST_F(Thermal, PowerControlBits) {
  constexpr uint64_t B0 = 1u << 0, B21 = 1u << 21, B22 = 1u << 22, Lock = 1u << 23, B24 = 1u << 24;
  // Bit 18, the 0x40000 in each starting value, must survive every case. Bit 21 follows its flag
  // only when the bit 0 flag is set, and otherwise keeps its old state. Once bit 23 is set, only
  // bit 24 still follows the policy.
  struct Case {
    const char* Name;
    uint32_t Features;
    uint16_t Flags;
    uint64_t Before;
    bool Written;
    uint64_t After;
  } Cases[] = {
      {"no thermal monitor", 0, PowerCtlBit0 | PowerCtlBit24, 0x40000, false, 0x40000},
      {"all set", PmfThermalMonitor, PowerCtlBit0 | PowerCtlBit21 | PowerCtlBit22 | PowerCtlBit24, 0x40000, true,
       0x40000 | B0 | B21 | B22 | B24},
      {"bit 0 clear keeps bit 21", PmfThermalMonitor, PowerCtlBit22, 0x40000 | B0 | B21, true, 0x40000 | B21 | B22},
      {"bit 0 set takes bit 21", PmfThermalMonitor, PowerCtlBit0, 0x40000 | B21 | B22 | B24, true, 0x40000 | B0},
      {"locked: only bit 24", PmfThermalMonitor, PowerCtlBit0 | PowerCtlBit21 | PowerCtlBit22 | PowerCtlBit24,
       0x40000 | Lock, true, 0x40000 | Lock | B24},
      {"locked: bit 24 cleared", PmfThermalMonitor, 0, 0x40000 | Lock | B0 | B21 | B22 | B24, true,
       0x40000 | Lock | B0 | B21 | B22},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    SetUp();
    // The bits the lock protects are the driver's to leave alone: take the
    // board's own protection away so that only the driver's care shows.
    Board().Msr(MSR_POWER_CTL)->LockBit = -1;
    Nvs()->PmFeatureFlags = C.Features;
    ThermalFlags() = C.Flags;
    SetMsr(MSR_POWER_CTL, C.Before);
    Run([] { ProgramPowerCtl(); });
    // Tells a register left alone from one written back with the same value, which the final
    // comparison cannot do.
    EXPECT_EQ(Written(MSR_POWER_CTL), C.Written);
    EXPECT_EQ(Msr(MSR_POWER_CTL), C.After);
  }
}

}  // namespace
}  // namespace coretune_test
