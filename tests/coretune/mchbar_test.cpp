// A host bridge whose MCHBAR reads 0 (left unprogrammed, or a virtual machine),
// or holds a base without its enable bit (a range that reads all ones): every
// register at an MCHBAR offset would lie in low memory or in that range, so each
// step leaves those registers alone, says so, and does the rest of its work.
#include "interfaces/coretune/pstate_info.h"
#include "tests/coretune/power_fixture.h"

namespace coretune_test {
namespace {

constexpr uint64_t kOneMiB = 1ull << 20;

class ZeroMchBar : public PowerFixture {
 protected:
  // Any access below 1 MiB lands here instead of faulting, so the test sees it.
  void WatchLowMemory() {
    sim::MmioDevice Low;
    Low.Name = "low memory";
    Low.Base = 0;
    Low.Size = kOneMiB;
    Low.Read = [this](sim::Board&, uint64_t Address, unsigned) -> uint64_t {
      LowAccesses.push_back(Address);
      return 0;
    };
    Low.Write = [this](sim::Board&, uint64_t Address, unsigned, uint64_t) { LowAccesses.push_back(Address); };
    Board().AddMmioDevice(Low);
  }

  std::vector<uint64_t> LowAccesses;
};

TEST_F(ZeroMchBar, NothingBelowOneMebibyteIsTouchedAndTheBootCarriesOn) {
  struct Case {
    const char* Board;
    const char* Register48;
    uint32_t Skipped;
  } Cases[] = {
      {"desktop-306c3", "0x0", MchBarPackagePowerControl | MchBarClampMirror | MchBarDramPowerLimit},
      {"desktop-306c3", "0x1", MchBarPackagePowerControl | MchBarClampMirror | MchBarDramPowerLimit},
      {"ultrabook-306d4", "0x0",
       MchBarPcuMailbox | MchBarPackagePowerControl | MchBarCtdpMirror | MchBarClampMirror | MchBarDramPowerLimit},
      // Programmed but not enabled: all ones copied into MSR 0x618 would set reserved bits and its lock.
      {"desktop-306c3", "0xFED10000", MchBarPackagePowerControl | MchBarClampMirror | MchBarDramPowerLimit},
      {"ultrabook-306d4", "0xFED10000",
       MchBarPcuMailbox | MchBarPackagePowerControl | MchBarCtdpMirror | MchBarClampMirror | MchBarDramPowerLimit},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.Board) + ", register 0x48 " + C.Register48);
    LowAccesses.clear();
    BootWith(std::string(R"({"pci": {"0:0.0": {"0x48": ")") + C.Register48 + R"("}}})", C.Board);
    WatchLowMemory();
    constexpr uint64_t DramLimitBefore = 0x0000000000ABCDEFull;
    SetMsr(MSR_DRAM_POWER_LIMIT, DramLimitBefore);
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);

    EXPECT_TRUE(LowAccesses.empty()) << "first at " << sim::Hex(LowAccesses.empty() ? 0 : LowAccesses.front());
    // The disabled range reads all ones; any access to it is a board fault.
    for (const std::string& F : Board().Faults()) ADD_FAILURE() << "board fault: " << F;
    const uint64_t Programmed = std::stoull(C.Register48, nullptr, 16) & ~1ull;
    for (const sim::BootScriptEntry& E : BootScript().Entries) {
      if (E.Opcode == EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE || E.Opcode == EFI_BOOT_SCRIPT_MEM_POLL_OPCODE) {
        EXPECT_GE(E.Address, kOneMiB) << "S3 entry for " << sim::Hex(E.Address);
        EXPECT_FALSE(Programmed != 0 && E.Address >= Programmed && E.Address < Programmed + 0x8000)
            << "S3 entry in the disabled range: " << sim::Hex(E.Address);
      }
    }
    EXPECT_EQ(gCoreTune.MchBarSkipped, C.Skipped);

    // The rest of each step ran: the closing step, the clamp in MSR 0x610, and
    // MSR 0x618 keeps its own limit (only the lock step's bit may change).
    EXPECT_TRUE(HasGuid(ProtocolsOn(gCoreTune.PStateInfoHandle), PM_INIT_DONE_PROTOCOL_GUID));
    EXPECT_TRUE(BitIsSet(Msr(MSR_PKG_POWER_LIMIT), 16)) << "clamp";
    EXPECT_EQ(Msr(MSR_DRAM_POWER_LIMIT) & ~(1ull << 63), DramLimitBefore);
  }
}

// Every mailbox command fails without reaching the mailbox, and records no resume entry.
TEST_F(ZeroMchBar, TheMailboxAnswersWithAnError) {
  Start(R"({"pci": {"0:0.0": {"0x48": "0x0"}}})");
  WatchLowMemory();
  uint32_t Data = 0x1234, Completion = 0x5678;
  EFI_STATUS Read = EFI_SUCCESS, Write = EFI_SUCCESS, Record = EFI_SUCCESS;
  Run([&] {
    Read = PcuMailboxRead(PCU_TRANSPORT_MCHBAR, 0x15, &Data, &Completion);
    Write = PcuMailboxWrite(PCU_TRANSPORT_MCHBAR, 0x16, 1, &Completion);
    Record = RecordPcuMailboxWrite(0x16, 1);
  });
  EXPECT_EQ(Read, EFI_DEVICE_ERROR);
  EXPECT_EQ(Write, EFI_DEVICE_ERROR);
  EXPECT_EQ(Record, EFI_DEVICE_ERROR);
  EXPECT_EQ(Data, 0x1234u);
  EXPECT_EQ(Completion, 0x5678u);
  EXPECT_TRUE(BootScript().Entries.empty());
  EXPECT_TRUE(LowAccesses.empty());
  EXPECT_EQ(gCoreTune.MchBarSkipped, uint32_t(MchBarPcuMailbox));
}

}  // namespace
}  // namespace coretune_test
