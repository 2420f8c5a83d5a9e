// What outlives a host reset: the flash part is the same chip in the next boot
// (its weak and stuck bits included) and the BMC, on standby power, keeps what
// it was told. A new machine starts again from the profile.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "flashmirror/spi_tables.h"
#include "interfaces/flashmirror/ipmi_transport.h"
#include "sim/board/spi_flash.h"
#include "sim/platform/bmc.h"
#include "sim/platform/pch_spi.h"
#include "tests/common/sim_fixture.h"

namespace {

class HostResetTest : public ::testing::Test {
 protected:
  // A host reset: the next boot of the same machine.
  void Boot(const std::string& Overlay) {
    if (P) Machine = P->State();
    P.reset();
    P = simtest::MakePlatform(
        std::string("{\"extends\": \"desktop-306c3-backup\", \"flash\": {\"bios_control\": 1") + Overlay + "}}",
        Machine);
    Table = MakeSpiInitTable(0x50, 3, 0x10);
    sim::FindPchSpi(*P)->Table = &Table;
  }
  void PowerOff() {
    P.reset();
    Machine = {};
  }
  uint8_t EraseAndProgramZero(uint32_t Linear) {
    sim::PchSpiController& Spi = *sim::FindPchSpi(*P);
    uint8_t Zero = 0;
    EXPECT_EQ(Spi.Execute(4, 0, false, true, false, Linear, 0, nullptr, 0), EFI_SUCCESS);
    EXPECT_EQ(Spi.Execute(6, 0, true, true, true, Linear, 1, &Zero, 0), EFI_SUCCESS);
    return sim::FindSpiFlash(P->TheBoard())->Part->At(Linear);
  }
  uint8_t Ipmi(uint8_t Command, std::vector<uint8_t> Request) {
    sim::Bmc& B = *sim::FindBmc(*P);
    uint8_t Response[8] = {};
    uint8_t Size = sizeof Response;
    EXPECT_EQ(B.Interface.Protocol.SendIpmiCommand(&B.Interface.Protocol, IPMI_NETFN_CHASSIS, 0, Command,
                                                   Request.empty() ? nullptr : Request.data(), uint8_t(Request.size()),
                                                   Response, &Size),
              EFI_SUCCESS);
    EXPECT_EQ(Response[0], 0x00) << "completion code";
    return Size == 5 ? Response[4] : Response[0];  // Get Chassis Status: the front-panel byte
  }

  sim::MachineState Machine;
  std::unique_ptr<sim::Platform> P;
  SpiInitTable Table{};
};

TEST_F(HostResetTest, AWeakBitHealsOnceOverAllBootsAndAStuckBitStaysStuck) {
  const char* Flaws =
      ", \"stuck_bits\": [{\"address\": \"0x10000\", \"mask\": 1, \"failures\": 2},"
      " {\"address\": \"0x20000\", \"mask\": \"0x80\"}]";
  struct {
    uint8_t Weak, Stuck;
  } Expected[] = {{0x01, 0x80}, {0x01, 0x80}, {0x00, 0x80}, {0x00, 0x80}};
  for (size_t I = 0; I < std::size(Expected); ++I) {
    SCOPED_TRACE("boot " + std::to_string(I + 1));
    Boot(Flaws);
    EXPECT_EQ(EraseAndProgramZero(0x10000), Expected[I].Weak);
    EXPECT_EQ(EraseAndProgramZero(0x20000), Expected[I].Stuck);
  }
  PowerOff();  // another chip of the same kind: the profile's flaws again
  Boot(Flaws);
  EXPECT_EQ(EraseAndProgramZero(0x10000), 0x01);
}

TEST_F(HostResetTest, TheBmcKeepsItsFrontPanelSettingsAcrossHostResets) {
  Boot("");
  EXPECT_EQ(Ipmi(IPMI_CHASSIS_GET_STATUS, {}), 0xF8) << "the profile's power-on state: standby disabled";
  Ipmi(IPMI_CHASSIS_SET_FRONT_PANEL_ENABLES, {0x0B});
  Boot("");
  EXPECT_EQ(Ipmi(IPMI_CHASSIS_GET_STATUS, {}), 0xFB);
  EXPECT_TRUE(sim::FindBmc(*P)->DisablesHistory.empty()) << "the log is this boot's";
  PowerOff();
  Boot("");
  EXPECT_EQ(Ipmi(IPMI_CHASSIS_GET_STATUS, {}), 0xF8);
}

}  // namespace
