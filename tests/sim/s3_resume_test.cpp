// The S3 resume check: the recorded script replayed on a board that lost its
// chipset state must bring every recorded register back.
#include <gtest/gtest.h>

#include "interfaces/framework/boot_script_save.h"
#include "sim/platform/boot_script.h"
#include "sim/platform/s3_resume.h"
#include "tests/common/sim_fixture.h"

namespace {

constexpr uint64_t kMchBar = 0xFED10000;
constexpr uint64_t kPackageControl = kMchBar + 0x5418;
constexpr uint64_t kMirrorLow = kMchBar + 0x59A0;

class S3Resume : public ::testing::Test {
 protected:
  void SetUp() override {
    P = simtest::MakePlatform(simtest::MinimalProfile());
    Script = static_cast<EFI_BOOT_SCRIPT_SAVE_PROTOCOL*>(P->Core().Find(EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID));
    ASSERT_NE(Script, nullptr);
  }
  sim::Board& B() { return P->TheBoard(); }

  // As the driver does: the register's own address is the source of the value.
  void RecordRegister(uint64_t Address) {
    Script->Write(Script, 0, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint32, Address, uint64_t(1),
                  reinterpret_cast<const void*>(Address));
  }
  void RecordPort(uint16_t Port, uint8_t Value) {
    Script->Write(Script, 0, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint8, uint64_t(Port), uint64_t(1),
                  &Value);
  }

  std::unique_ptr<sim::Platform> P;
  EFI_BOOT_SCRIPT_SAVE_PROTOCOL* Script = nullptr;
};

TEST_F(S3Resume, RecordedRegistersComeBack) {
  B().WriteMmio(kPackageControl, 4, 0x4);
  RecordRegister(kPackageControl);
  B().WriteMmio(kMirrorLow, 4, 0x18078);
  RecordRegister(kMirrorLow);
  B().WriteMmio(kMirrorLow, 4, 0x18078 | 0x10000);
  RecordRegister(kMirrorLow);  // the later record supersedes the earlier one
  RecordPort(0xB2, 0x4D);

  sim::S3ReplayCheck C = sim::CheckS3Replay(*P);
  EXPECT_TRUE(C.Ok);
  EXPECT_EQ(C.Entries, 4u);
  EXPECT_EQ(C.Compared, 2u);
  EXPECT_TRUE(C.Mismatches.empty());
  EXPECT_EQ(B().PeekMmio(kPackageControl, 4), 0x4u) << "the boot's own board is left alone";
  for (const sim::IoWrite& W : B().IoWrites()) EXPECT_NE(W.Port, 0xB2) << "the boot's own board is left alone";
}

TEST_F(S3Resume, ARegisterChangedAfterItWasRecordedIsReported) {
  B().WriteMmio(kPackageControl, 4, 0x4);
  RecordRegister(kPackageControl);
  B().WriteMmio(kPackageControl, 4, 0x5);  // not recorded: resume would lose it

  sim::S3ReplayCheck C = sim::CheckS3Replay(*P);
  EXPECT_FALSE(C.Ok);
  ASSERT_EQ(C.Mismatches.size(), 1u);
  EXPECT_NE(C.Mismatches[0].find("0xFED15418"), std::string::npos) << C.Mismatches[0];
  EXPECT_EQ(sim::S3ReplayToJson(C)["ok"], false);
}

TEST_F(S3Resume, APollThatNeverMatchesFails) {
  uint32_t Mask = 1, Value = 1;
  Script->Write(Script, 0, EFI_BOOT_SCRIPT_MEM_POLL_OPCODE, EfiBootScriptWidthUint32, kPackageControl, &Mask, &Value,
                uint64_t(1), uint64_t(10));
  sim::S3ReplayCheck C = sim::CheckS3Replay(*P);
  EXPECT_FALSE(C.Ok);
  ASSERT_EQ(C.Mismatches.size(), 1u);
  EXPECT_NE(C.Mismatches[0].find("never matched"), std::string::npos);
}

}  // namespace
