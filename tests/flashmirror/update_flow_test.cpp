// The request flow across boots: detection in the variable and in CMOS, the
// reset step, the mirror, the boot-identify rewrite, the front-panel lock and
// the message.
#include "tests/flashmirror/fixture.h"

namespace fmtest {
namespace {

constexpr EFI_GUID kRequestGuid = BACKUP_REQUEST_VARIABLE_GUID;
constexpr EFI_GUID kIdentifyGuid = BIOS_BOOT_IDENTIFY_VARIABLE_GUID;
const std::u16string kMessage = u"Updated Backup BIOS region Successfully!!!";

class UpdateFlowTest : public FlashMirrorTest {
 protected:
  // Primary regions before anything ran, for the byte-identity checks.
  void SnapshotPrimaries() {
    for (auto& R : kRegions) Primaries.push_back(WindowBytes(R.Source, R.Size));
  }
  void ExpectPrimariesUnchanged() {
    for (size_t I = 0; I < 4; ++I) EXPECT_EQ(WindowBytes(kRegions[I].Source, kRegions[I].Size), Primaries[I]) << "region " << I;
  }
  // Every backup equals its primary, apart from the two marker bytes, which read 0x01.
  void ExpectMirrored() {
    for (size_t I = 0; I < 4; ++I) {
      SCOPED_TRACE("region " + std::to_string(I));
      std::vector<uint8_t> Source = WindowBytes(kRegions[I].Source, kRegions[I].Size);
      std::vector<uint8_t> Backup = WindowBytes(kRegions[I].Destination, kRegions[I].Size);
      if (I == 0) {
        EXPECT_EQ(Backup[0x70], 0x01);
        EXPECT_EQ(Backup[0x71], 0x01);
        Source[0x70] = Source[0x71] = Backup[0x70] = Backup[0x71] = 0;
      }
      EXPECT_TRUE(Source == Backup);
    }
  }
  std::vector<std::vector<uint8_t>> Primaries;
};

TEST_F(UpdateFlowTest, RequestOneResetsThenMirrorsInTheNextBootAndWithdraws) {
  std::vector<uint8_t> Identify(97);
  for (unsigned I = 0; I < 97; ++I) Identify[I] = uint8_t(0x80 + I);
  std::string Overlay = "{\"variables\": {" + RequestVariable(1) + ", " + BootIdentifyVariable(Identify) +
                        "}, \"cmos\": {\"0x50\": \"0x55\", \"0x51\": \"0x00\", \"0x52\": \"0xAA\"}}";

  // Boot 1: request 1 copies nothing and resets cold with the request stored as 2 in both places.
  Boot(Overlay);
  SnapshotPrimaries();
  std::vector<uint8_t> Before = FlashBytes();
  LoadDriver();
  ASSERT_TRUE(Process());
  EXPECT_EQ(FlashBytes(), Before);
  EXPECT_FALSE(Finish()) << "the reset step must end the boot";
  EXPECT_TRUE(Plat().Core().ResetRequested);
  EXPECT_EQ(Plat().Core().ResetType, EfiResetCold);
  ASSERT_NE(Var("UpdateBackupBIOSImage", kRequestGuid), nullptr);
  EXPECT_EQ(Var("UpdateBackupBIOSImage", kRequestGuid)->Data, std::vector<uint8_t>{2});
  EXPECT_EQ(Var("UpdateBackupBIOSImage", kRequestGuid)->Attributes, 7u);
  EXPECT_EQ(Cmos()[0x51], 2);
  EXPECT_TRUE(Spi().Log.empty());

  // Boot 2: the mirror runs with the front panel locked, then the message and the withdrawal.
  NextBoot();
  LoadDriver();
  ASSERT_TRUE(Process());
  ExpectMirrored();
  ExpectPrimariesUnchanged();
  ExpectWriteWindowClosed();
  EXPECT_TRUE(Messages().empty()) << "the message belongs to FinishBackupRequest";
  EFI_STATUS Status = EFI_ABORTED;
  ASSERT_TRUE(Finish(&Status));
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Messages(), std::vector<std::u16string>{kMessage});
  EXPECT_EQ(Var("UpdateBackupBIOSImage", kRequestGuid), nullptr);
  EXPECT_EQ(Cmos()[0x51], 0);
  EXPECT_EQ(Cmos()[0x50], 0x55);
  EXPECT_EQ(Cmos()[0x52], 0xAA);
  const sim::Variable* Id = Var("BIOSBootIdentify", kIdentifyGuid);
  ASSERT_NE(Id, nullptr);
  ASSERT_EQ(Id->Data.size(), 97u);
  EXPECT_EQ(Id->Attributes, 7u);
  for (unsigned I = 0; I < 49; ++I) EXPECT_EQ(Id->Data[I], Identify[I]) << "byte " << I;
  for (unsigned I = 49; I < 97; ++I) EXPECT_EQ(Id->Data[I], Identify[I - 48]) << "byte " << I;

  // Boot 3: nothing left to do.
  NextBoot();
  LoadDriver();
  Spi().Log.clear();
  ASSERT_TRUE(Process());
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(Spi().Log.empty());
  EXPECT_TRUE(Messages().empty());
}

}  // namespace
}  // namespace fmtest
