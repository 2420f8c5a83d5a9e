// The SPI part driver: init tables, JEDEC identification, sector erases in
// BIOS-region offsets, SMM routing, the checks and the status-register writes.
#include <cstring>

#include "tests/flashmirror/fixture.h"

namespace fmtest {
namespace {

// Start boots a board and loads the driver, Probe then identifies the part, and only after that do
// the tests call the erase, program, check and status functions directly. The probe has to come
// first for writes because it picks the accepted init table, corrects its BIOS offset and
// publishes the SMM request record. Results are judged from the controller's log and the flash
// contents as well as the returned status.
class SpiPartTest : public FlashMirrorTest {
 protected:
  // Boots with Flash (the "flash" object's members) and loads the driver.
  void Start(const std::string& FlashMembers = "", const std::string& More = "") {
    std::string Overlay = "{\"flash\": {" + FlashMembers + "}" + (More.empty() ? "" : ", " + More) + "}";
    Boot(Overlay);
    LoadDriver();
  }
  bool Probe() {
    const FlashPartInterface* Part = nullptr;
    BOOLEAN Found = FALSE;
    AsDriver([&] { Found = SpiProbe(0xFF400000, &Part); });
    // Checked on every probe: a part that is found must yield the SPI interface, and a failed
    // probe must leave the caller's pointer null.
    EXPECT_EQ(Part, Found ? &SpiPartInterface : nullptr);
    return Found != FALSE;
  }
  std::vector<sim::SpiExecuteRecord> Erases() { return Executed(sim::SpiOperationEraseSector); }
};

// The eight tables as the controller receives them, written out independently.
std::vector<uint8_t> ExpectedInitTable(uint8_t Prefix1, uint8_t Menu1Frequency, uint8_t Menu3Operation) {
  // Menu entry K takes eight bytes, with its frequency at 0x04 + 8K and its operation at 0x08 +
  // 8K, so entry 3 has them at 0x1C and 0x20. Bytes not set below must be zero in the driver's
  // tables too.
  std::vector<uint8_t> T(96, 0);
  T[0] = 0x06;
  T[1] = Prefix1;
  const uint8_t Operation[8] = {0x0E, 0x03, 0x05, Menu3Operation, 0x0A, 0x0C, 0x01, 0x00};
  for (unsigned K = 0; K < 8; ++K) {
    T[0x04 + 8 * K] = K == 1 ? Menu1Frequency : 3;
    T[0x08 + 8 * K] = Operation[K];
  }
  // The offset is a little-endian field starting at 0x50, so the 0x20 of 0x200000 lands in its
  // third byte. The size at 0x58 works the same way.
  T[0x52] = 0x20;  // BiosStartOffset 0x200000
  T[0x5A] = 0xC0;  // BiosSize 0xC00000
  return T;
}

TEST_F(SpiPartTest, InitTablesAreByteExact) {
  // Each row gives what differs between tables: the second prefix opcode, the frequency of menu
  // entry 1 and the operation of menu entry 3.
  const uint8_t Rows[8][3] = {{0x50, 3, 0x10}, {0x06, 3, 0x04}, {0x50, 1, 0x10}, {0x06, 1, 0x04},
                              {0x50, 0, 0x04}, {0x06, 3, 0x04}, {0x06, 3, 0x04}, {0x06, 3, 0x04}};
  // No probe runs before the comparison. A successful one changes the accepted table's offset to
  // 0x400000, and byte 0x52 would then read 0x40.
  Start();
  for (unsigned K = 0; K < 8; ++K) {
    SCOPED_TRACE("table " + std::to_string(K));
    std::vector<uint8_t> Actual(96);
    std::memcpy(Actual.data(), &gFlashMirror.InitTables[K], 96);
    EXPECT_EQ(Actual, ExpectedInitTable(Rows[K][0], Rows[K][1], Rows[K][2]));
  }
}

TEST_F(SpiPartTest, IdentifiesOnlyAPartOfTheAcceptedRowThatHoldsTheBiosImage) {
  struct Case {
    const char* Name;
    uint32_t JedecId;
    uint32_t Size;
    // Refusing N tables makes table N the accepted one, and the part must then belong to that same
    // row. With 8 refusals no table is left and the probe fails whatever the part is.
    unsigned InitRejects;  // the controller refuses this many tables first
    bool Found;
  } Cases[] = {
      {"16 MiB part of row 0", 0xEF4018, 0x1000000, 0, true},
      {"row 2 part while table 0 was accepted", 0xC22018, 0x1000000, 0, false},
      {"row 2 part with table 2 accepted", 0xC22018, 0x1000000, 2, true},
      {"row 3 part searched past other IDs", 0x20BA18, 0x1000000, 3, true},
      {"8 MiB part of row 0", 0xEF4017, 0x800000, 0, false},
      {"4 MiB part of row 7", 0xF84216, 0x400000, 7, false},
      {"unknown device of row 0", 0xEF4099, 0x1000000, 0, false},
      {"no table accepted", 0xEF4018, 0x1000000, 8, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    char Members[160];
    std::snprintf(Members, sizeof Members, "\"jedec_id\": \"0x%06X\", \"size\": \"0x%X\"", C.JedecId, C.Size);
    P.reset();
    Machine = {};
    Start(Members, "\"spi\": {\"init_rejects\": " + std::to_string(C.InitRejects) + "}");
    EXPECT_EQ(Probe(), C.Found);
    for (unsigned K = 0; K < 8; ++K) {
      // The corrected offset puts the image at the top of the part: 0x1000000 - 0xC00000 =
      // 0x400000. Only the accepted table changes, and after a failed probe none does.
      uint64_t Expected = C.Found && K == C.InitRejects ? 0x400000 : 0x200000;
      EXPECT_EQ(gFlashMirror.InitTables[K].BiosStartOffset, Expected) << "table " << K;
    }
    // The controller keeps the accepted table and sees the corrected offset.
    if (C.Found) {
      EXPECT_EQ(Spi().Table->BiosStartOffset, 0x400000u);
    }
  }
}

TEST_F(SpiPartTest, ProbePublishesOneZeroFilledRecordForTheSmmHandler) {
  Start();
  ASSERT_TRUE(Probe());
  auto* Record = static_cast<SpiSmmRequest*>(Plat().Core().Find(SPI_SMM_REQUEST_PROTOCOL_GUID));
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(Record, gFlashMirror.SmmRequest);
  const sim::PoolBuffer* Buffer = Plat().Core().FindBuffer(Record);
  ASSERT_NE(Buffer, nullptr);
  EXPECT_EQ(Buffer->Type, EfiRuntimeServicesData);
  // The size is 0x20 bytes of header and 0x80000 bytes of data area.
  EXPECT_EQ(Buffer->Size, 0x80020u);
  const uint8_t* Bytes = reinterpret_cast<const uint8_t*>(Record);
  // Pool memory does not come zeroed, so the driver has to clear the whole record itself, data
  // area included.
  for (size_t I = 0; I < 0x80020; ++I)
    if (Bytes[I] != 0) FAIL() << "byte " << I << " of the record is not zero";
  // A later probe (a reloaded driver) finds the published record instead of making another.
  LoadDriver();
  ASSERT_TRUE(Probe());
  EXPECT_EQ(gFlashMirror.SmmRequest, Record);
  EXPECT_EQ(Plat().Core().HandlesWith(SPI_SMM_REQUEST_PROTOCOL_GUID).size(), 1u);
}

TEST_F(SpiPartTest, ProbeFailsWithoutTheSpiProtocol) {
  Start("", "\"spi\": {\"absent\": true}");
  EXPECT_FALSE(Probe());
  // A failed probe must not leave a record behind for the handler to find.
  EXPECT_EQ(Plat().Core().Find(SPI_SMM_REQUEST_PROTOCOL_GUID), nullptr);
}

TEST_F(SpiPartTest, ErasesABlockAsSixteenSectorsInBiosRegionOffsets) {
  Start("\"bios_control\": \"0x01\"");
  ASSERT_TRUE(Probe());
  EFI_STATUS Status = EFI_ABORTED;
  AsDriver([&] { Status = SpiEraseRange(0xFFE20000, 0x10000); });
  EXPECT_EQ(Status, EFI_SUCCESS);
  auto E = Erases();
  ASSERT_EQ(E.size(), 16u);
  for (unsigned K = 0; K < 16; ++K) {
    SCOPED_TRACE("sector " + std::to_string(K));
    // The log holds the offset within the BIOS region: 0xFFE20000 - 0xFF400000 = 0xA20000. Adding
    // the corrected start offset 0x400000 gives the linear address 0xE20000, so this also depends
    // on the probe having run.
    EXPECT_EQ(E[K].Address, 0xA20000u + K * 0x1000);
    EXPECT_EQ(E[K].SpiRegionType, 1u);
    EXPECT_EQ(E[K].OpcodeIndex, 4);
    EXPECT_EQ(E[K].PrefixOpcodeIndex, 0);
    EXPECT_TRUE(E[K].Atomic);
    EXPECT_FALSE(E[K].DataCycle);
    EXPECT_EQ(E[K].Linear, 0xE20000u + K * 0x1000);
  }
  EXPECT_EQ(WindowBytes(0xFFE20000, 0x10000), std::vector<uint8_t>(0x10000, 0xFF));
  EXPECT_NE(FlashAt(0xFFE30000), 0xFF) << "the next block is not erased";
}

TEST_F(SpiPartTest, EraseLengthsOutsideOneMebibyte) {
  Start("\"bios_control\": \"0x01\"");
  ASSERT_TRUE(Probe());
  EFI_STATUS Status = EFI_SUCCESS;
  // 0x100001 is one byte over the limit. Status is preset to success, so the refusal has to be
  // written by the call itself.
  AsDriver([&] { Status = SpiEraseRange(0xFFE20000, 0x100001); });
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER) << "an erase that does nothing must not report success";
  EXPECT_TRUE(Erases().empty());
  // A length that is not whole sectors erases the sector holding its last byte, then stops.
  AsDriver([&] { Status = SpiEraseRange(0xFFE20000, 0x1800); });
  EXPECT_EQ(Status, EFI_SUCCESS);
  auto E = Erases();
  ASSERT_EQ(E.size(), 2u);
  EXPECT_EQ(E[1].Address, 0xA21000u);
  // Exactly 1 MiB is still accepted and takes 256 sectors of 4 KiB; the log still holds the two
  // erases from before.
  AsDriver([&] { Status = SpiEraseRange(0xFFE20000, 0x100000); });
  EXPECT_EQ(Erases().size(), 2u + 256u);
}

TEST_F(SpiPartTest, WritesGoThroughTheSmmRecordOnlyWhenSmmOnlyAndNotInSmm) {
  struct Case {
    const char* BiosControl;
    bool InSmm;
    bool ViaSmm;
  } Cases[] = {{"0x23", false, true}, {"0x03", false, false}, {"0x21", false, false}, {"0x23", true, false}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string("BIOS control ") + C.BiosControl + (C.InSmm ? " in SMM" : ""));
    P.reset();
    Machine = {};
    Start(std::string("\"bios_control\": \"") + C.BiosControl + "\"",
          std::string("\"smm\": {\"in_smm\": ") + (C.InSmm ? "true" : "false") + "}");
    ASSERT_TRUE(Probe());
    std::vector<uint8_t> Data(0x10000, 0x5A);
    uint32_t Length = 0x10000;
    EFI_STATUS Erase = EFI_ABORTED, Program = EFI_ABORTED;
    AsDriver([&] {
      Erase = SpiEraseRange(0xFFE20000, 0x10000);
      Program = SpiProgram(0xFFE20000, Data.data(), &Length);
    });
    EXPECT_EQ(Erase, EFI_SUCCESS);
    EXPECT_EQ(Program, EFI_SUCCESS);
    // Length is updated by the call and comes back as 0 once all 0x10000 bytes are programmed.
    EXPECT_EQ(Length, 0u);
    EXPECT_EQ(Spi().Smis, C.ViaSmm ? 17u : 0u) << "16 sector erases and one program";
    EXPECT_EQ(Spi().RequestsServed, C.ViaSmm ? 17u : 0u);
    auto Programs = Executed(sim::SpiOperationProgram);
    ASSERT_EQ(Programs.size(), 1u) << "one Execute carries the whole 64 KiB";
    EXPECT_EQ(Programs[0].FromSmm, C.ViaSmm);
    EXPECT_EQ(Programs[0].Address, 0xA20000u);
    EXPECT_EQ(WindowBytes(0xFFE20000, 0x10000), Data);
    // Busy must be clear after either route, or the record would look in use to the next request.
    EXPECT_EQ(gFlashMirror.SmmRequest->Busy, 0);
  }
}

TEST_F(SpiPartTest, AsksWhetherInSmmBeforeEverySector) {
  for (const char* BiosControl : {"0x03", "0x23"}) {
    SCOPED_TRACE(std::string("BIOS control ") + BiosControl);
    P.reset();
    Machine = {};
    Start(std::string("\"bios_control\": \"") + BiosControl + "\"");
    ASSERT_TRUE(Probe());
    sim::PchSpiController& C = Spi();
    // Queries made during the probe are subtracted, so the counts below start at 1 with the first
    // erase.
    unsigned QueriesBefore = C.InSmmQueries;
    // The answer changes half-way through the block: from then on the writes go straight to the controller.
    std::vector<unsigned> QueriesAt;
    std::vector<bool> ViaSmm;
    C.OnExecute = [&](const sim::SpiExecuteRecord& R) {
      // Only erases and programs are recorded; other operations, such as status reads, would shift
      // the command numbers.
      if (R.Operation != sim::SpiOperationEraseSector && R.Operation != sim::SpiOperationProgram) return;
      QueriesAt.push_back(C.InSmmQueries - QueriesBefore);
      ViaSmm.push_back(R.FromSmm);
      // The switch happens while the eighth command (K = 7) executes, so command 8 is the first to
      // see the new answer. A driver that asked once per block would keep using the SMM route and
      // fail the check on ViaSmm.
      if (QueriesAt.size() == 8) C.AlwaysInSmm = true;
    };
    std::vector<uint8_t> Data(16, 0x5A);
    uint32_t Length = uint32_t(Data.size());
    AsDriver([&] {
      SpiEraseRange(0xFFE20000, 0x10000);
      SpiProgram(0xFFE20000, Data.data(), &Length);
    });
    // The hook refers to locals of this iteration while the controller outlives them, so it is
    // removed before they go out of scope.
    C.OnExecute = nullptr;
    ASSERT_EQ(QueriesAt.size(), 17u) << "16 sector erases and one program";
    bool Protected = std::string(BiosControl) == "0x23";
    for (unsigned K = 0; K < 17; ++K) {
      // One query per command: the first erase sees 1 and the program, command 16, sees 17.
      EXPECT_EQ(QueriesAt[K], K + 1) << "command " << K;
      EXPECT_EQ(ViaSmm[K], Protected && K < 8) << "command " << K;
    }
  }
}

TEST_F(SpiPartTest, SmmRoutedCommandsFailWithoutRecordOrHandler) {
  // No record: the allocation at the probe fails, the probe still succeeds.
  Start("\"bios_control\": \"0x23\"");
  // The next allocation is the probe's SMM request record, so this failure hits exactly that one.
  Plat().Core().FailAllocationAt = Plat().Core().AllocationCount() + 1;
  ASSERT_TRUE(Probe());
  EXPECT_EQ(gFlashMirror.SmmRequest, nullptr);
  EFI_STATUS Status = EFI_SUCCESS;
  AsDriver([&] { Status = SpiEraseRange(0xFFE20000, 0x10000); });
  EXPECT_EQ(Status, EFI_UNSUPPORTED);
  // A handler that does not serve the request leaves the preset status.
  P.reset();
  Machine = {};
  Start("\"bios_control\": \"0x23\"", "\"smm\": {\"handler\": false}");
  ASSERT_TRUE(Probe());
  AsDriver([&] { Status = SpiEraseRange(0xFFE20000, 0x10000); });
  EXPECT_EQ(Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(Spi().Smis, 1u) << "the erase stops at the first failing sector";
  // The sector keeps its old contents, since the SMI was raised but nobody carried out the erase.
  EXPECT_NE(FlashAt(0xFFE20000), 0xFF);
  // A request larger than the record's data area is refused before anything is copied.
  uint8_t Byte = 0;
  // The length is one byte more than the 0x80000 data area while the source is a single byte, so a
  // copy made before the size check would run past both. The SMI count staying at 1 shows the
  // request was never posted.
  AsDriver([&] { Status = SpiSmmExecute(6, 0, TRUE, TRUE, TRUE, 0, 0x80001, &Byte, 1); });
  EXPECT_EQ(Status, EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Spi().Smis, 1u);
}

TEST_F(SpiPartTest, ChecksReadTheWindow) {
  Start("\"fill\": [{\"at\": \"0xE20000\", \"size\": \"0x10000\", \"byte\": \"0xFF\"}]");
  BOOLEAN Failed = TRUE, Done = FALSE;
  EFI_STATUS Status = EFI_ABORTED;
  // The return value says that the check ran; the verdict comes through Failed and Status. Both
  // are preset to the wrong answer so that a check that leaves them alone is noticed.
  AsDriver([&] { Done = SpiCheckErased(0xFFE20000, &Failed, &Status); });
  EXPECT_TRUE(Done);
  EXPECT_FALSE(Failed);
  EXPECT_EQ(Status, EFI_SUCCESS);

  // This is the last byte of the block, so the check has to read all 64 KiB to find it.
  Flash().Part->Poke(0xE2FFFF, 0x00);
  AsDriver([&] { Done = SpiCheckErased(0xFFE20000, &Failed, &Status); });
  EXPECT_TRUE(Done);
  EXPECT_TRUE(Failed);
  EXPECT_EQ(Status, EFI_NOT_READY);
  // Both outputs are optional, and the check still completes without them.
  AsDriver([&] { Done = SpiCheckErased(0xFFE20000, nullptr, nullptr); });
  EXPECT_TRUE(Done);

  std::vector<uint8_t> Expected = WindowBytes(0xFFE20000, 0x100);
  AsDriver([&] { Done = SpiCheckProgrammed(0xFFE20000, Expected.data(), 0x100, &Failed, &Status); });
  EXPECT_FALSE(Failed);
  EXPECT_EQ(Status, EFI_SUCCESS);
  // Flipping one bit of the last byte proves that the comparison reaches the end of the given
  // length. A mismatch here reports a different status from a block that is not erased.
  Expected[0xFF] ^= 1;
  AsDriver([&] { Done = SpiCheckProgrammed(0xFFE20000, Expected.data(), 0x100, &Failed, &Status); });
  EXPECT_TRUE(Done);
  EXPECT_TRUE(Failed);
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
}

TEST_F(SpiPartTest, LockAndUnlockBothWriteStatusZeroWithTheSecondPrefix) {
  // The part starts with its block-protect bits set; either call clears them.
  for (bool Lock : {false, true}) {
    SCOPED_TRACE(Lock ? "lock" : "unlock");
    P.reset();
    Machine = {};
    Start("\"bios_control\": \"0x01\", \"status\": \"0x1C\"");
    ASSERT_TRUE(Probe());
    EFI_STATUS Status = EFI_ABORTED;
    // Lock makes no difference to the outcome: both values send the same command and leave the
    // status register at 0x00, so locking does not set any protect bits.
    AsDriver([&] { Status = SpiWriteStatus(Lock); });
    EXPECT_EQ(Status, EFI_SUCCESS);
    auto Writes = Executed(sim::SpiOperationWriteStatus);
    ASSERT_EQ(Writes.size(), 1u);
    EXPECT_EQ(Writes[0].OpcodeIndex, 7);
    // Index 1 selects the second prefix of the accepted table. Erases use index 0, the first
    // prefix.
    EXPECT_EQ(Writes[0].PrefixOpcodeIndex, 1);
    EXPECT_EQ(Writes[0].Prefix, 0x50) << "table 0's second prefix, enable-write-status";
    EXPECT_TRUE(Writes[0].Atomic);
    EXPECT_FALSE(Writes[0].FromSmm);
    EXPECT_EQ(Flash().Part->ReadStatus(), 0x00);
    EXPECT_EQ(Executed(sim::SpiOperationReadStatus, false).size(), 1u);
  }
}

}  // namespace
}  // namespace fmtest
