// The request flow across boots: detection in the variable and in CMOS, the
// reset step, the mirror, the boot-identify rewrite, the front-panel lock and
// the message.
#include <algorithm>
#include <set>

#include "interfaces/flashmirror/backup_variables.h"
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
    for (auto& R : kRegions) Primaries.push_back(WindowBytes(R.Source));
  }
  void ExpectPrimariesUnchanged() {
    for (size_t I = 0; I < 4; ++I)
      EXPECT_TRUE(WindowHolds(kRegions[I].Source.Address, Primaries[I].data(), kRegions[I].Source.Size))
          << "region " << I;
  }
  // Every backup equals its primary, apart from the two marker bytes, which read 0x01.
  void ExpectMirrored() {
    for (size_t I = 0; I < 4; ++I) {
      SCOPED_TRACE("region " + std::to_string(I));
      std::vector<uint8_t> Source = WindowBytes(kRegions[I].Source);
      const uint64_t Backup = kRegions[I].Destination.Address;
      ASSERT_EQ(kRegions[I].Destination.Size, Source.size());
      if (I == 0) {
        std::vector<uint8_t> Markers = WindowBytes(Backup + 0x70, 2);
        EXPECT_EQ(Markers[0], 0x01);
        EXPECT_EQ(Markers[1], 0x01);
        std::copy(Markers.begin(), Markers.end(), Source.begin() + 0x70);
      }
      EXPECT_TRUE(WindowHolds(Backup, Source.data(), uint32_t(Source.size())));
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


// Which way a request goes in the boot that finds it.
enum class Outcome { Nothing, ResetStep, Mirror };

TEST_F(UpdateFlowTest, FindsTheRequestInTheVariableElseInSignedCmos) {
  struct Case {
    const char* Name;
    std::string Variables;  // members of "variables"
    const char* Cmos;       // 0x50, 0x51, 0x52
    Outcome Expected;
    bool CmosRead;
  } Cases[] = {
      {"variable 3, CMOS asks for a mirror", RequestVariable(3), "[\"0x55\", \"0x02\", \"0xAA\"]", Outcome::Nothing, false},
      {"no variable, CMOS 55/02/AA", "", "[\"0x55\", \"0x02\", \"0xAA\"]", Outcome::Mirror, true},
      {"no variable, CMOS 55/01/AB", "", "[\"0x55\", \"0x01\", \"0xAB\"]", Outcome::Nothing, true},
      {"no variable, CMOS 55/01/AA", "", "[\"0x55\", \"0x01\", \"0xAA\"]", Outcome::ResetStep, true},
      {"no variable, CMOS 55/03/AA", "", "[\"0x55\", \"0x03\", \"0xAA\"]", Outcome::Nothing, true},
      {"variable longer than one byte", "\"UpdateBackupBIOSImage\": {\"guid\": \"D6AAEF94-C251-42E4-B9EC-26F0EA45EDA8\", "
                                        "\"data\": \"0202\"}",
       "[\"0x55\", \"0x01\", \"0xAA\"]", Outcome::ResetStep, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    P.reset();
    Machine = {};
    sim::Json Bytes = sim::Json::parse(C.Cmos);
    Boot("{\"variables\": {" + C.Variables + "}, \"cmos\": {\"0x50\": " + Bytes[0].dump() + ", \"0x51\": " +
         Bytes[1].dump() + ", \"0x52\": " + Bytes[2].dump() + "}, \"spi\": {\"absent\": " +
         (C.Expected == Outcome::Mirror ? "false" : "true") + "}}");
    LoadDriver();
    size_t IoBefore = Brd().IoWrites().size();
    ASSERT_TRUE(Process());
    bool CmosRead = false;
    for (size_t I = IoBefore; I < Brd().IoWrites().size(); ++I) CmosRead = CmosRead || Brd().IoWrites()[I].Port == 0x72;
    EXPECT_EQ(CmosRead, C.CmosRead);
    EXPECT_EQ(gFlashMirror.BackupRebootPending, C.Expected == Outcome::ResetStep);
    EXPECT_EQ(gFlashMirror.BackupUpdateDone, C.Expected == Outcome::Mirror);
    if (C.Expected == Outcome::Mirror) ExpectMirrored();
    uint8_t Cmos51 = Cmos()[0x51];
    bool Survived = Finish();
    EXPECT_EQ(Survived, C.Expected != Outcome::ResetStep);
    if (C.Expected == Outcome::ResetStep) {
      ASSERT_NE(Var("UpdateBackupBIOSImage", kRequestGuid), nullptr);
      EXPECT_EQ(Var("UpdateBackupBIOSImage", kRequestGuid)->Data, std::vector<uint8_t>{2});
      EXPECT_EQ(Cmos()[0x51], 2);
    } else if (C.Expected == Outcome::Nothing) {
      EXPECT_EQ(Cmos()[0x51], Cmos51);
      EXPECT_TRUE(Messages().empty());
    } else {
      EXPECT_EQ(Messages().size(), 1u);
      EXPECT_EQ(Cmos()[0x51], 0);
      EXPECT_EQ(Cmos()[0x50], 0x55);
    }
  }
}

TEST_F(UpdateFlowTest, FinishWithoutProcessChangesNothing) {
  Boot("{\"variables\": {" + RequestVariable(1) + "}}");
  LoadDriver();
  EFI_STATUS Status = EFI_ABORTED;
  ASSERT_TRUE(Finish(&Status));
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Var("UpdateBackupBIOSImage", kRequestGuid)->Data, std::vector<uint8_t>{1});
  EXPECT_TRUE(Messages().empty());
  EXPECT_TRUE(Spi().Log.empty());
}

TEST_F(UpdateFlowTest, AFailedRegionStopsTheMirrorKeepsTheRequestAndStillRewritesTheIdentifier) {
  std::vector<uint8_t> Identify(97, 0x11);
  for (unsigned I = 1; I < 49; ++I) Identify[I] = 0x22;
  // A bit of region 0's first backup block that never programs.
  Boot("{\"variables\": {" + RequestVariable(2) + ", " + BootIdentifyVariable(Identify) +
       "}, \"flash\": {\"fill\": [{\"at\": \"0xF20005\", \"size\": 1, \"byte\": 0}], "
       "\"stuck_bits\": [{\"address\": \"0xE20005\", \"mask\": 1}]}}");
  SnapshotPrimaries();
  std::vector<std::vector<uint8_t>> Backups;
  for (auto& R : kRegions) Backups.push_back(WindowBytes(R.Destination));
  LoadDriver();
  ASSERT_TRUE(Process());
  EXPECT_EQ(gFlashMirror.BackupUpdateDone, 0);
  for (auto& E : Executed(sim::SpiOperationProgram))
    EXPECT_EQ(E.Address, 0xA20000u) << "only the failing block is programmed, twice";
  EXPECT_EQ(Executed(sim::SpiOperationProgram).size(), 2u);
  for (size_t I = 1; I < 4; ++I) EXPECT_TRUE(WindowBytes(kRegions[I].Destination) == Backups[I]);
  EXPECT_EQ(FlashAt(0xFFE20070), 0xFF) << "a failed block gets no marker";
  EXPECT_EQ(FlashAt(0xFFE20071), 0xFF) << "region 3 was never reached";
  EXPECT_EQ(Spi().Smis, 0u);
  ExpectPrimariesUnchanged();
  ExpectWriteWindowClosed();
  EFI_STATUS Status = EFI_ABORTED;
  ASSERT_TRUE(Finish(&Status));
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(Var("UpdateBackupBIOSImage", kRequestGuid)->Data, std::vector<uint8_t>{2});
  // The identifier is rewritten all the same; the request, still pending, tells that the copy is incomplete.
  std::vector<uint8_t> Rewritten = Identify;
  std::fill(Rewritten.begin() + 49, Rewritten.end(), 0x22);
  EXPECT_EQ(Var("BIOSBootIdentify", kIdentifyGuid)->Data, Rewritten);
  EXPECT_EQ(Var("BIOSBootIdentify", kIdentifyGuid)->Attributes, 7u);

  // The next boot tries again (the bit still fails).
  NextBoot();
  LoadDriver();
  ASSERT_TRUE(Process());
  EXPECT_EQ(Executed(sim::SpiOperationProgram).size(), 2u);
}

// A marker that does not read back stops nothing: all four regions are copied,
// then the attempt fails: no message, the request stays, the identifier is
// rewritten as after any attempt.
TEST_F(UpdateFlowTest, AnUnmarkedBackupIsCopiedInFullButIsNoSuccess) {
  struct Case {
    const char* Name;
    uint32_t Marker;
    uint8_t MarkerAfter;
  } Cases[] = {
      {"marker of region 0 stuck", 0xE20070, 0x03},
      {"marker of region 3 stuck", 0xE20071, 0x03},
  };
  std::vector<uint8_t> Identify(97, 0x11);
  for (unsigned I = 1; I < 49; ++I) Identify[I] = 0x22;
  std::vector<uint8_t> Rewritten = Identify;
  std::fill(Rewritten.begin() + 49, Rewritten.end(), 0x22);
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    P.reset();
    Machine = {};
    Primaries.clear();
    const std::string Marker = sim::Hex(C.Marker);
    Boot("{\"variables\": {" + RequestVariable(2) + ", " + BootIdentifyVariable(Identify) +
         "}, \"flash\": {\"fill\": [{\"at\": \"0xE20070\", \"size\": 2, \"byte\": \"0xFF\"}], "
         "\"stuck_bits\": [{\"address\": \"" + Marker + "\", \"mask\": \"0x02\"}]}}");
    SnapshotPrimaries();
    LoadDriver();
    ASSERT_TRUE(Process());
    EXPECT_EQ(FlashAt(kWindowBase + C.Marker), C.MarkerAfter);
    EXPECT_EQ(FlashAt(kWindowBase + (C.Marker ^ 1)), 0x01) << "the other marker";
    for (size_t I = 0; I < 4; ++I) {
      std::vector<uint8_t> Source = WindowBytes(kRegions[I].Source), Backup = WindowBytes(kRegions[I].Destination);
      if (I == 0) Backup[0x70] = Source[0x70], Backup[0x71] = Source[0x71];
      EXPECT_TRUE(Backup == Source) << "region " << I << " copied";
    }
    ExpectPrimariesUnchanged();
    ExpectWriteWindowClosed();
    EXPECT_EQ(gFlashMirror.BackupUpdateDone, 0);
    EFI_STATUS Status = EFI_ABORTED;
    ASSERT_TRUE(Finish(&Status));
    EXPECT_EQ(Status, EFI_SUCCESS);
    EXPECT_TRUE(Messages().empty());
    ASSERT_NE(Var("UpdateBackupBIOSImage", kRequestGuid), nullptr);
    EXPECT_EQ(Var("UpdateBackupBIOSImage", kRequestGuid)->Data, std::vector<uint8_t>{2});
    EXPECT_EQ(Var("BIOSBootIdentify", kIdentifyGuid)->Data, Rewritten);
  }
}

// A cause that does not go away (markers need the SMM request record, which
// this board never lets the driver find): every boot copies every region again
// and fails at the end, so a backup request can never end in a half copy.
TEST_F(UpdateFlowTest, WithoutTheSmmRecordEveryBootCopiesEveryRegionAndFails) {
  Boot("{\"variables\": {" + RequestVariable(2) +
       "}, \"faults\": {\"absent_protocols\": [\"91BA534A-8E06-4CA6-8915-5F258BE1DC9C\"]}}");
  SnapshotPrimaries();
  for (int Boot = 1; Boot <= 3; ++Boot) {
    SCOPED_TRACE("boot " + std::to_string(Boot));
    LoadDriver();
    ASSERT_TRUE(Process());
    std::set<uint64_t> Blocks;
    for (auto& E : Executed(sim::SpiOperationProgram)) Blocks.insert(E.Address & ~0xFFFFull);
    EXPECT_EQ(Blocks.size(), 14u + 2u + 40u + 8u) << "every block of every region";
    EXPECT_EQ(Spi().Smis, 0u) << "no marker was posted";
    EXPECT_EQ(FlashAt(0xFFE20070), 0xFF);
    EXPECT_EQ(FlashAt(0xFFE20071), 0xFF);
    ExpectPrimariesUnchanged();
    ExpectWriteWindowClosed();
    EXPECT_EQ(gFlashMirror.BackupUpdateDone, 0);
    ASSERT_TRUE(Finish());
    EXPECT_FALSE(Plat().Core().ResetRequested);
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(Var("UpdateBackupBIOSImage", kRequestGuid)->Data, std::vector<uint8_t>{2});
    NextBoot();
  }
}

// The markers do not tell a complete backup: nothing can be written here
// (locked-down ranges over every backup), yet markers an earlier mirror set
// still read 0x01. The attempt fails all the same, the identifier is rewritten
// to name the primary, and only the pending request tells the truth.
TEST_F(UpdateFlowTest, MarkersLeftFromAnEarlierMirrorMakeNoSuccess) {
  std::vector<uint8_t> Identify(97, 0x33);
  for (unsigned I = 1; I < 49; ++I) Identify[I] = 0x44;
  Boot("{\"variables\": {" + RequestVariable(2) + ", " + BootIdentifyVariable(Identify) +
       "}, \"flash\": {\"lockdown\": true, \"protected_ranges\": [\"0x8FFF0B00\"], "
       "\"fill\": [{\"at\": \"0xE20070\", \"size\": 2, \"byte\": \"0x01\"}]}}");
  std::vector<uint8_t> Before = FlashBytes();
  LoadDriver();
  ASSERT_TRUE(Process());
  EXPECT_TRUE(FlashBytes() == Before) << "nothing written";
  EXPECT_EQ(FlashAt(0xFFE20070), 0x01);
  EXPECT_EQ(FlashAt(0xFFE20071), 0x01);
  EXPECT_EQ(gFlashMirror.BackupUpdateDone, 0);
  std::vector<uint8_t> Rewritten = Identify;
  std::fill(Rewritten.begin() + 49, Rewritten.end(), 0x44);
  EXPECT_EQ(Var("BIOSBootIdentify", kIdentifyGuid)->Data, Rewritten);
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(Var("UpdateBackupBIOSImage", kRequestGuid)->Data, std::vector<uint8_t>{2});
}

TEST_F(UpdateFlowTest, WithoutTheConsoleTheRequestIsNotWithdrawn) {
  Boot("{\"variables\": {" + RequestVariable(2) +
       "}, \"faults\": {\"absent_protocols\": [\"8A91B1E1-56C7-4ADC-ABEB-1C2CA1729EFF\"]}}");
  LoadDriver();
  ASSERT_TRUE(Process());
  EXPECT_EQ(gFlashMirror.BackupUpdateDone, 1);
  EFI_STATUS Status = EFI_SUCCESS;
  ASSERT_TRUE(Finish(&Status));
  EXPECT_TRUE(EFI_ERROR(Status));
  EXPECT_EQ(Var("UpdateBackupBIOSImage", kRequestGuid)->Data, std::vector<uint8_t>{2});
}

// Leaves a pattern in the stack the driver's frames will reuse, so a buffer it
// forgets to initialise shows as 0xA5 rather than as a lucky zero.
[[gnu::noinline]] void PaintStack() {
  volatile uint8_t Area[0x10000];
  for (auto& B : Area) B = 0xA5;
}

TEST_F(UpdateFlowTest, BootIdentifyIsStoredBackAtFullSizeUnlessLonger) {
  for (size_t Size : {size_t(0), size_t(1), size_t(50), size_t(96), size_t(97), size_t(98)}) {
    SCOPED_TRACE("stored size " + std::to_string(Size));
    P.reset();
    Machine = {};
    std::vector<uint8_t> Stored(Size);
    for (size_t I = 0; I < Size; ++I) Stored[I] = uint8_t(0x80 + I);
    Boot("{\"variables\": {" + RequestVariable(2) + (Size ? ", " + BootIdentifyVariable(Stored) : "") + "}}");
    LoadDriver();
    PaintStack();
    ASSERT_TRUE(Process());
    EXPECT_EQ(gFlashMirror.BackupUpdateDone, 1);
    const sim::Variable* Id = Var("BIOSBootIdentify", kIdentifyGuid);
    if (Size == 0) {
      EXPECT_EQ(Id, nullptr) << "never created";
      continue;
    }
    ASSERT_NE(Id, nullptr);
    if (Size > 97) {
      EXPECT_EQ(Id->Data, Stored) << "a longer record is not rewritten";
      continue;
    }
    // The bytes read, zero beyond them, then bytes 1..48 copied over 49..96.
    std::vector<uint8_t> Expected = Stored;
    Expected.resize(97, 0);
    std::copy(Expected.begin() + 1, Expected.begin() + 49, Expected.begin() + 49);
    EXPECT_EQ(Id->Data, Expected);
    EXPECT_EQ(Id->Attributes, 7u);
  }
}

TEST_F(UpdateFlowTest, FrontPanelIsLockedDuringTheMirrorAndUnlockedAfterwards) {
  struct Case {
    const char* Bmc;
    std::vector<uint8_t> Sent;  // Set Front Panel Button Enables: lock, unlock
  } Cases[] = {
      {"{}", {0x07, 0x00}},
      // Unlocking enables every button, whatever was disabled before.
      {"{\"front_panel_disables\": 8}", {0x07, 0x00}},
      {"{\"present\": false}", {}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Bmc);
    P.reset();
    Machine = {};
    // Without the SPI protocol the mirror fails at once; the lock and unlock still happen.
    Boot("{\"variables\": {" + RequestVariable(2) + "}, \"spi\": {\"absent\": true}, \"bmc\": " + C.Bmc + "}");
    LoadDriver();
    ASSERT_TRUE(Process());
    sim::Bmc* B = sim::FindBmc(Plat());
    if (C.Sent.empty()) {
      EXPECT_EQ(B, nullptr);
      continue;
    }
    ASSERT_NE(B, nullptr);
    EXPECT_EQ(B->DisablesHistory, C.Sent);
    std::vector<uint8_t> Sets;
    for (auto& R : B->Log) {
      EXPECT_EQ(R.NetFunction, 0x00);
      EXPECT_EQ(R.Lun, 0x00);
      EXPECT_EQ(R.Command, 0x0A) << "only Set Front Panel Button Enables is sent";
      EXPECT_EQ(R.ResponseBufferSize, 1) << "the response length is preset to 1";
      if (R.Command == 0x0A) Sets.push_back(R.Data.at(0));
    }
    EXPECT_EQ(Sets, C.Sent);
  }
}

TEST_F(UpdateFlowTest, WithoutCpuIoTheVariableRequestStillWorks) {
  const std::string NoCpuIo = "\"faults\": {\"absent_protocols\": [\"B0732526-38C8-4B40-8877-61C7B06AAC45\"]}, "
                              "\"cmos\": {\"0x50\": \"0x55\", \"0x51\": \"0x01\", \"0x52\": \"0xAA\"}";
  // A CMOS request is out of reach: nothing happens.
  Boot("{" + NoCpuIo + "}");
  LoadDriver();
  ASSERT_TRUE(Process());
  ASSERT_TRUE(Finish());
  EXPECT_EQ(gFlashMirror.BackupRebootPending, 0);
  // A variable request resets and mirrors as usual, leaving CMOS alone.
  P.reset();
  Machine = {};
  Boot("{\"variables\": {" + RequestVariable(1) + "}, " + NoCpuIo + ", \"spi\": {\"absent\": true}}");
  LoadDriver();
  ASSERT_TRUE(Process());
  EXPECT_FALSE(Finish());
  EXPECT_EQ(Var("UpdateBackupBIOSImage", kRequestGuid)->Data, std::vector<uint8_t>{2});
  EXPECT_EQ(Cmos()[0x51], 1);
}

TEST_F(UpdateFlowTest, NoResetWhenTheRequestCannotBeRewritten) {
  // The stored variable's attributes differ, so writing it with attributes 7 fails:
  // a reset would find request 1 again, and again.
  Boot("{\"variables\": {" + RequestVariable(1, 3) + "}}");
  for (int Boot = 0; Boot < 2; ++Boot) {
    LoadDriver();
    ASSERT_TRUE(Process());
    EFI_STATUS Status = EFI_SUCCESS;
    EXPECT_TRUE(Finish(&Status)) << "boot " << Boot;
    EXPECT_TRUE(EFI_ERROR(Status));
    EXPECT_FALSE(Plat().Core().ResetRequested);
    NextBoot();
  }
}

TEST_F(UpdateFlowTest, ACmosRequestResetsWhenOnlyTheCmosTakesRequestTwo) {
  // Under the request's name lies a two-byte variable with other attributes: it
  // is not a request (the CMOS one counts), and writing it with attributes 7 fails.
  const std::vector<uint8_t> Odd{0x01, 0x01};
  Boot("{\"variables\": {\"UpdateBackupBIOSImage\": {\"guid\": \"D6AAEF94-C251-42E4-B9EC-26F0EA45EDA8\", "
       "\"attributes\": 3, \"data\": \"0101\"}}, \"cmos\": {\"0x50\": \"0x55\", \"0x51\": \"0x01\", \"0x52\": \"0xAA\"}}");
  SnapshotPrimaries();
  LoadDriver();
  ASSERT_TRUE(Process());
  EXPECT_EQ(gFlashMirror.BackupRebootPending, 1);
  EXPECT_FALSE(Finish()) << "the CMOS now holds request 2, so the machine resets";
  EXPECT_TRUE(Plat().Core().ResetRequested);
  EXPECT_EQ(Plat().Core().ResetType, EfiResetCold);
  EXPECT_EQ(Cmos()[0x51], 2);
  EXPECT_EQ(Var("UpdateBackupBIOSImage", kRequestGuid)->Data, Odd) << "the failed write changed nothing";

  // The next boot reads request 2 from CMOS and mirrors.
  NextBoot();
  LoadDriver();
  ASSERT_TRUE(Process());
  EXPECT_EQ(gFlashMirror.BackupUpdateDone, 1);
  ExpectMirrored();
  ExpectPrimariesUnchanged();
  ASSERT_TRUE(Finish());
  EXPECT_EQ(Messages(), std::vector<std::u16string>{kMessage});
  EXPECT_EQ(Cmos()[0x51], 0);
  EXPECT_FALSE(Plat().Core().ResetRequested);
}

TEST_F(UpdateFlowTest, LockedDownRangesFailTheMirrorWithoutAResetOrAWrite) {
  // Range 0 covers every backup and cannot be opened while the configuration is locked.
  Boot("{\"variables\": {" + RequestVariable(2) +
       "}, \"flash\": {\"lockdown\": true, \"protected_ranges\": [\"0x8FFF0B00\"]}}");
  SnapshotPrimaries();
  std::vector<uint8_t> Before = FlashBytes();
  for (int Boot = 0; Boot < 2; ++Boot) {
    LoadDriver();
    ASSERT_TRUE(Process());
    EXPECT_EQ(gFlashMirror.BackupUpdateDone, 0);
    EXPECT_TRUE(Finish());
    EXPECT_FALSE(Plat().Core().ResetRequested);
    EXPECT_TRUE(FlashBytes() == Before);
    EXPECT_EQ(Var("UpdateBackupBIOSImage", kRequestGuid)->Data, std::vector<uint8_t>{2});
    NextBoot();
  }
  // Locked down but with no range enabled, the mirror goes through.
  P.reset();
  Machine = {};
  Boot("{\"variables\": {" + RequestVariable(2) + "}, \"flash\": {\"lockdown\": true}}");
  LoadDriver();
  ASSERT_TRUE(Process());
  ExpectMirrored();
}

TEST_F(UpdateFlowTest, SmmOnlyFlashIsMirroredThroughTheHandler) {
  // Without the SMM-base protocol the driver takes itself to be outside SMM, so
  // the handler still does the writing.
  for (const char* Smm : {"{}", "{\"base_protocol\": false}"}) {
    SCOPED_TRACE(Smm);
    P.reset();
    Machine = {};
    Primaries.clear();
    Boot("{\"variables\": {" + RequestVariable(2) + "}, \"flash\": {\"bios_control\": \"0x22\"}, \"smm\": " + Smm +
         "}");
    SnapshotPrimaries();
    LoadDriver();
    ASSERT_TRUE(Process());
    ExpectMirrored();
    ExpectPrimariesUnchanged();
    ExpectWriteWindowClosed();
    EXPECT_EQ(Flash().BiosControl(Brd()), 0x22);
    unsigned Direct = 0;
    for (auto& R : Spi().Log)
      if ((R.Operation == sim::SpiOperationEraseSector || R.Operation == sim::SpiOperationProgram) && !R.FromSmm)
        ++Direct;
    EXPECT_EQ(Direct, 0u);
    // 64 blocks: 16 sector erases and one program each, plus the two markers.
    EXPECT_EQ(Spi().RequestsServed, 64u * 17u + 2u);
    EXPECT_EQ(Spi().InSmmQueries == 0, std::string(Smm) != "{}") << "asked only when the protocol is there";
    ASSERT_TRUE(Finish());
    EXPECT_EQ(Messages(), std::vector<std::u16string>{kMessage});
  }
}

TEST_F(UpdateFlowTest, AfterAMirrorRangesThatHeldZeroProtectTheFirstSector) {
  // PR0 and PR1 hold 0; PR3 and PR4 have a base above their limit.
  Boot("{\"variables\": {" + RequestVariable(2) +
       "}, \"flash\": {\"protected_ranges\": [\"0x0\", \"0x0\", \"0x0\", \"0x1\", \"0x1\"]}}");
  LoadDriver();
  ASSERT_TRUE(Process());
  ExpectMirrored();
  EXPECT_EQ(Flash().ProtectedRange[0], 0x80000000u);
  EXPECT_TRUE(Flash().WriteProtected(0x0, 1));
  EXPECT_TRUE(Flash().WriteProtected(0xFFF, 1));
  EXPECT_FALSE(Flash().WriteProtected(0x1000, 0x1000)) << "an enabled range with base above limit protects nothing";
}

TEST_F(UpdateFlowTest, SmmOnlyFlashWithBlockProtectBitsFailsEveryBoot) {
  // The status writes that would clear the block-protect bits never go through SMM.
  Boot("{\"variables\": {" + RequestVariable(2) + "}, \"flash\": {\"bios_control\": \"0x22\", \"status\": \"0x1C\"}}");
  std::vector<uint8_t> Before = FlashBytes();
  for (int Boot = 0; Boot < 2; ++Boot) {
    SCOPED_TRACE("boot " + std::to_string(Boot));
    LoadDriver();
    ASSERT_TRUE(Process());
    EXPECT_EQ(gFlashMirror.BackupUpdateDone, 0);
    EXPECT_FALSE(Executed(sim::SpiOperationWriteStatus, false).empty());
    EXPECT_TRUE(Executed(sim::SpiOperationWriteStatus).empty()) << "every status write is refused outside SMM";
    EXPECT_EQ(Flash().Part->ReadStatus() & 0x1C, 0x1C);
    EXPECT_TRUE(FlashBytes() == Before);
    ASSERT_TRUE(Finish());
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(Var("UpdateBackupBIOSImage", kRequestGuid)->Data, std::vector<uint8_t>{2});
    NextBoot();
  }
}

// The power fails right after the N-th flash command of the mirror, for N at the
// first and last command of every region, at the markers and spread between.
// The primaries never change, and the following boots finish the job.
TEST_F(UpdateFlowTest, PowerCutsAnywhereInTheMirrorAreRecoveredInLaterBoots) {
  const std::string Request = "\"variables\": {" + RequestVariable(2) + "}";
  Boot("{" + Request + "}");
  LoadDriver();
  ASSERT_TRUE(Process());
  // The part logs runs of like commands; the N-th command overall is the K-th of its run.
  const auto Runs = Flash().Part->Log();  // the part goes with its boot
  const uint64_t Commands = Flash().Part->CommandCount();
  auto IsMarker = [](const sim::SpiFlashCommand& C) { return C.FromSmm && C.Length == 1; };
  std::vector<uint64_t> Cuts;
  for (auto& R : kRegions) {
    uint32_t Low = uint32_t(R.Destination.Address - kWindowBase), High = Low + R.Destination.Size;
    int64_t First = -1, Last = -1;
    uint64_t Index = 0;
    for (auto& C : Runs) {
      if (C.Opcode != sim::SpiOpWriteStatus && !IsMarker(C))
        for (uint32_t K = 0; K < C.Count; ++K)
          if (C.AddressOf(K) >= Low && C.AddressOf(K) < High) {
            if (First < 0) First = int64_t(Index + K);
            Last = int64_t(Index + K);
          }
      Index += C.Count;
    }
    ASSERT_GE(First, 0);
    Cuts.push_back(uint64_t(First) + 1);
    Cuts.push_back(uint64_t(Last) + 1);
  }
  uint64_t Index = 0;
  for (auto& C : Runs) {
    if (IsMarker(C))
      for (uint32_t K = 0; K < C.Count; ++K) Cuts.push_back(Index + K + 1);  // the markers
    Index += C.Count;
  }
  for (uint64_t K = 1; K <= 5; ++K) Cuts.push_back(Commands * K / 6);
  std::sort(Cuts.begin(), Cuts.end());
  Cuts.erase(std::unique(Cuts.begin(), Cuts.end()), Cuts.end());
  ASSERT_GE(Cuts.size(), 12u);

  for (uint64_t N : Cuts) {
    SCOPED_TRACE("power cut after command " + std::to_string(N) + " of " + std::to_string(Commands));
    P.reset();
    Machine = {};
    Primaries.clear();
    Boot("{" + Request + ", \"flash\": {\"power_cut_after\": " + std::to_string(N) + "}}");
    SnapshotPrimaries();
    LoadDriver();
    EXPECT_FALSE(Process()) << "the power fails in the mirror";
    EXPECT_TRUE(Spi().PowerCut);
    ExpectPrimariesUnchanged();
    int Boots = 1;
    bool Done = false;
    while (!Done && Boots < 4) {
      NextBoot();
      ++Boots;
      LoadDriver();
      Done = Process() && Finish();
      ExpectPrimariesUnchanged();
    }
    EXPECT_TRUE(Done);
    EXPECT_EQ(Boots, 2);
    ExpectMirrored();
    EXPECT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Var("UpdateBackupBIOSImage", kRequestGuid), nullptr);
  }
}
}  // namespace
}  // namespace fmtest
