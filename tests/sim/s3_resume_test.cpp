// The S3 resume check: the recorded script replayed on a board that lost its
// chipset state must bring every recorded register back.
#include <gtest/gtest.h>

#include "interfaces/framework/boot_script_save.h"
#include "sim/platform/boot_script.h"
#include "sim/platform/s3_resume.h"
#include "tests/common/sim_fixture.h"

namespace {

// The tests set registers on a simulated board, append opcodes through the boot script protocol
// and have the script replayed for comparison. A register is written first and recorded second,
// because the record takes its value from the register itself. The fixture tests run one replay
// through CheckS3Replay; the cycle test builds a platform for each case, adds locked MSRs and the
// resume SMI port, and runs two sleep cycles.
constexpr uint64_t kMchBar = 0xFED10000;
constexpr uint64_t kPackageControl = kMchBar + 0x5418;
constexpr uint64_t kMirrorLow = kMchBar + 0x59A0;

class S3Resume : public ::testing::Test {
 protected:
  void SetUp() override {
    P = simtest::MakePlatform(simtest::MinimalProfile());
    Script = static_cast<EFI_BOOT_SCRIPT_SAVE_PROTOCOL*>(P->Core().Find(EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID));
    // A fatal failure in SetUp makes the framework skip the test body, so the tests use Script
    // without checking it again.
    ASSERT_NE(Script, nullptr);
  }
  sim::Board& B() { return P->TheBoard(); }

  // As the driver does: the register's own address is the source of the value.
  void RecordRegister(uint64_t Address) {
    // The arguments after the opcode are variadic, so the count is cast to 64 bits; a plain 1
    // would be passed as an int.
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
  // Three memory writes and one port write make 4 entries. Only 2 registers are compared, because
  // kMirrorLow was recorded twice and the port write adds no comparison.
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
  // Replay brings back 0x4 while the board holds 0x5. The report names the full address,
  // 0xFED10000 + 0x5418 = 0xFED15418.
  EXPECT_NE(C.Mismatches[0].find("0xFED15418"), std::string::npos) << C.Mismatches[0];
  EXPECT_EQ(sim::S3ReplayToJson(C)["ok"], false);
}

TEST_F(S3Resume, APollThatNeverMatchesFails) {
  uint32_t Mask = 1, Value = 1;
  // After the address come the mask, the wanted value, the delay and the number of tries. Nothing
  // in this test sets bit 0 of the register, so the replay must give up and report a mismatch.
  Script->Write(Script, 0, EFI_BOOT_SCRIPT_MEM_POLL_OPCODE, EfiBootScriptWidthUint32, kPackageControl, &Mask, &Value,
                uint64_t(1), uint64_t(10));
  sim::S3ReplayCheck C = sim::CheckS3Replay(*P);
  EXPECT_FALSE(C.Ok);
  ASSERT_EQ(C.Mismatches.size(), 1u);
  EXPECT_NE(C.Mismatches[0].find("never matched"), std::string::npos);
}

// Sleep and resume, twice: what the script holds comes back, the processor's
// registers through the resume SMI with every lock and the value it freezes;
// what neither brings back is lost and named.
TEST(S3Cycles, TheScriptAndTheResumeSmiBringBackWhatTheyHold) {
  struct Case {
    const char* Name;
    bool RecordSmi, RecordRegister;
  } Cases[] = {
      {"script with the resume SMI and the register", true, true},
      {"no resume SMI in the script", false, true},
      {"the register not recorded", true, false},
  };
  constexpr uint64_t kLockedLimit = (1ull << 63) | 0x00DD8000001D8140ull;
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Two threads let the test write MSR 0xE2 on cpu 1 alone, so its loss has to be reported under
    // that cpu. ResumeSwSmiValue equals the byte the script writes to port 0xB2.
    auto P = simtest::MakePlatform(R"({"name": "s3", "cpu": {"threads": 2, "threads_per_core": 1},
        "pci": {"0:0.0": {"0x48": "0xFED10001", "0x60": "0xF8000001"}, "0:31.0": {"0x40": "0x401"}},
        "policy": {"ResumeSwSmiValue": "0x4D"}})");
    sim::Board& B = P->TheBoard();
    auto* Script = static_cast<EFI_BOOT_SCRIPT_SAVE_PROTOCOL*>(P->Core().Find(EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID));
    ASSERT_NE(Script, nullptr);
    B.WriteMsr(0x610, kLockedLimit);
    // Taken before the write of 0, so the check after the cycles shows both that the lock held and
    // that the resumes left this MSR alone.
    const uint64_t Locked = B.PeekMsr(0, 0x610);
    B.WriteMsr(0x610, 0);  // refused: locked
    B.SetCurrentThread(1);
    B.WriteMsr(0xE2, 0x8003);
    B.SetCurrentThread(0);
    B.WriteMmio(kPackageControl, 4, 0x4);
    if (C.RecordRegister)
      Script->Write(Script, 0, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, EfiBootScriptWidthUint32, kPackageControl,
                    uint64_t(1), reinterpret_cast<const void*>(kPackageControl));
    uint8_t Smi = 0x4D;
    if (C.RecordSmi)
      Script->Write(Script, 0, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, EfiBootScriptWidthUint8, uint64_t(0xB2), uint64_t(1),
                    &Smi);

    std::vector<sim::S3Resume> Resumes = sim::RunS3Cycles(*P, 2);
    ASSERT_EQ(Resumes.size(), 2u);
    for (const sim::S3Resume& R : Resumes) {
      SCOPED_TRACE("resume " + std::to_string(R.Cycle));
      EXPECT_EQ(R.ResumeSmi, C.RecordSmi);
      EXPECT_EQ(R.Locks, 2u);
      EXPECT_EQ(R.LocksBack, C.RecordSmi ? 2u : 0u);
      EXPECT_EQ(R.Restored.size(), C.RecordRegister ? 1u : 0u);
      EXPECT_EQ(R.Ok, C.RecordSmi && C.RecordRegister);
      std::string All;
      for (const std::string& M : R.Mismatches) All += M + "\n";
      // Comparing the search result with the flag checks both directions: a lost register must be
      // named, and a restored one must not be.
      EXPECT_EQ(All.find("cpu 0 MSR 0x610") != std::string::npos, !C.RecordSmi) << All;
      EXPECT_EQ(All.find("cpu 1 MSR 0xE2") != std::string::npos, !C.RecordSmi) << All;
      EXPECT_EQ(All.find("0xFED15418") != std::string::npos, !C.RecordRegister) << All;
      EXPECT_EQ(sim::S3ResumeToJson(R)["ok"], R.Ok);
    }
    EXPECT_EQ(B.PeekMsr(0, 0x610), Locked) << "the boot's own board is left alone";
    for (const sim::IoWrite& W : B.IoWrites()) EXPECT_NE(W.Port, 0xB2) << "the boot's own board is left alone";
  }
}

}  // namespace
