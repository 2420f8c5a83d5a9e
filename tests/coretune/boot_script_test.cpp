// S3 boot-script recording: entries with their arguments as the driver passes
// them, register values taken at recording time, and the replay onto a board
// that lost its chipset state.
#include "fwsupport/hardware_access.h"
#include "interfaces/coretune/pstate_info.h"
#include "tests/common/coretune_fixture.h"

namespace coretune_test {
namespace {

// Each test here starts from a freshly booted simulated board and calls the recorders inside
// AsDriver, the way the driver would. What they record collects in BootScript(), which a test
// either reads back entry by entry or replays onto a second board built from the same profile.
// That second board shares no register contents with the first, so the scratch register has to be
// defined on it again before the replay.
class BootScriptTest : public CoreTuneFixture {
 protected:
  static constexpr uint64_t kRegister = 0xFED1F000;  // a scratch chipset register for these tests

  // The register is defined last, on the board that Boot has just set up, and starts at 0. A
  // nonzero value seen later therefore comes from a write made by the test.
  void SetUp() override {
    CoreTuneFixture::SetUp();
    Boot(sim::kDefaultProfile);
    PrepareDriverState();
    Board().DefineMmio32(kRegister, 0);
  }
  // Lets a test pass the register's own address as the data source, so the recorder reads the live
  // register instead of a variable such as Data.
  static const void* AsPointer(uint64_t Address) { return reinterpret_cast<const void*>(Address); }
};

TEST_F(BootScriptTest, WithoutTheProtocolEveryRecorderReportsNotFound) {
  gCoreTune.BootScriptSave = nullptr;
  uint8_t Byte = 0x4D;
  uint32_t Mask = 0x80000000, Value = 0;
  // Zero is EFI_SUCCESS, so a recorder that wrongly succeeds, or is not reached, fails the checks
  // below.
  EFI_STATUS Io = 0, Mem = 0, Poll = 0;
  AsDriver([&] {
    Io = RecordIoWrite(0, EfiBootScriptWidthUint8, 0xB2, 1, &Byte);
    Mem = RecordMemWrite(0, EfiBootScriptWidthUint32, kRegister, 1, AsPointer(kRegister));
    Poll = RecordMemPoll(0, EfiBootScriptWidthUint32, kRegister, &Mask, &Value, 1, 1000);
  });
  EXPECT_EQ(Io, EFI_NOT_FOUND);
  EXPECT_EQ(Mem, EFI_NOT_FOUND);
  EXPECT_EQ(Poll, EFI_NOT_FOUND);
  EXPECT_TRUE(BootScript().Entries.empty());
}

TEST_F(BootScriptTest, StartUpWithoutTheProtocolRecordsNothingAndCompletes) {
  // Boots again because RunEntry goes through the whole driver entry, while SetUp had already
  // prepared the driver state by hand. The protocol must be marked absent between the two calls.
  Boot(sim::kDefaultProfile);
  Core().AbsentProtocols.push_back(EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID);
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(gCoreTune.BootScriptSave, nullptr);
  EXPECT_TRUE(BootScript().Entries.empty());
  EXPECT_EQ(Core().HandlesWith(PM_INIT_DONE_PROTOCOL_GUID).size(), 1u);
}

TEST_F(BootScriptTest, EntriesCarryTheirArgumentsInOrder) {
  uint8_t Byte = 0x4D;
  uint32_t Mask = 0x80000000, Value = 0;
  uint32_t Data = 0x12345678;
  EFI_STATUS Statuses[4] = {};
  AsDriver([&] {
    // The table number is 16 bits wide; 0x10000 is table 0.
    Statuses[0] = RecordIoWrite(0x10000, EfiBootScriptWidthUint8, 0xB2, 1, &Byte);
    // Mask 0x80000000 with value 0 waits for bit 31 to clear. The last two arguments are the
    // microseconds and the number of polls, in that order, as the checks on E[1] show.
    Statuses[1] = RecordMemPoll(0, EfiBootScriptWidthUint32, kRegister, &Mask, &Value, 1, 1000);
    Statuses[2] = RecordMemWrite(0, EfiBootScriptWidthUint32, kRegister, 1, &Data);
  });
  for (int I = 0; I < 3; ++I) EXPECT_EQ(Statuses[I], EFI_SUCCESS) << I;
  const auto& E = BootScript().Entries;
  ASSERT_EQ(E.size(), 3u);

  EXPECT_EQ(E[0].Table, 0);
  EXPECT_EQ(E[0].Opcode, EFI_BOOT_SCRIPT_IO_WRITE_OPCODE);
  EXPECT_EQ(E[0].Width, EfiBootScriptWidthUint8);
  EXPECT_EQ(E[0].Address, 0xB2u);
  EXPECT_EQ(E[0].Count, 1u);
  EXPECT_EQ(E[0].Values, std::vector<uint64_t>{0x4D});

  EXPECT_EQ(E[1].Opcode, EFI_BOOT_SCRIPT_MEM_POLL_OPCODE);
  EXPECT_EQ(E[1].Width, EfiBootScriptWidthUint32);
  EXPECT_EQ(E[1].Address, kRegister);
  EXPECT_EQ(E[1].Mask, 0x80000000u);
  EXPECT_EQ(E[1].Value, 0u);
  EXPECT_EQ(E[1].Microseconds, 1u);
  EXPECT_EQ(E[1].Polls, 1000u);

  EXPECT_EQ(E[2].Opcode, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE);
  EXPECT_EQ(E[2].Address, kRegister);
  EXPECT_EQ(E[2].Values, std::vector<uint64_t>{0x12345678});
  for (const auto& Entry : E) EXPECT_EQ(Entry.Recorder, kDriverImage);
}

TEST_F(BootScriptTest, MemoryWriteSavesTheRegisterAsItIsWhenRecorded) {
  AsDriver([&] {
    WriteMmio32(kRegister, 0xA5A50001);
    RecordMemWrite(0, EfiBootScriptWidthUint32, kRegister, 1, AsPointer(kRegister));
    // The later write makes the moment of capture visible: an entry that kept only the address and
    // read it afterwards would hold 2, not 0xA5A50001.
    WriteMmio32(kRegister, 0x00000002);
  });
  ASSERT_EQ(BootScript().Entries.size(), 1u);
  EXPECT_EQ(BootScript().Entries[0].Values, std::vector<uint64_t>{0xA5A50001});
}

// The same register is saved twice, as 0x11 and then 0x22. Only a replay in recorded order ends at
// 0x22; the reverse order would leave 0x11.
TEST_F(BootScriptTest, ReplayRestoresALostBoardInScriptOrder) {
  uint8_t Byte = 0x4D;
  AsDriver([&] {
    WriteMmio32(kRegister, 0x11);
    RecordMemWrite(0, EfiBootScriptWidthUint32, kRegister, 1, AsPointer(kRegister));
    WriteMmio32(kRegister, 0x22);
    RecordMemWrite(0, EfiBootScriptWidthUint32, kRegister, 1, AsPointer(kRegister));
    RecordIoWrite(0, EfiBootScriptWidthUint8, 0xB2, 1, &Byte);
  });
  sim::Board Resumed(Plat().BoardProfile());
  Resumed.DefineMmio32(kRegister, 0);
  // Counted before the replay, so that port writes already logged on the new board are not taken
  // for the script's single one.
  size_t IoBefore = Resumed.IoWrites().size();
  sim::BootScriptRecorder::ReplayResult R = BootScript().Replay(Resumed);
  EXPECT_EQ(R.Applied, 3u);
  EXPECT_TRUE(R.Problems.empty());
  EXPECT_EQ(Resumed.PeekMmio(kRegister, 4), 0x22u);
  ASSERT_EQ(Resumed.IoWrites().size(), IoBefore + 1);
  EXPECT_EQ(Resumed.IoWrites().back().Port, 0xB2);
  EXPECT_EQ(Resumed.IoWrites().back().Value, 0x4Du);
  // Makes the fixture's board the active one again before the local Resumed is destroyed, so
  // nothing afterwards works on a dead object.
  sim::SetActiveBoard(&Board());
}

TEST_F(BootScriptTest, ReplayReportsAPollThatNeverMatches) {
  uint32_t Mask = 0x80000000, Value = 0;
  AsDriver([&] { RecordMemPoll(0, EfiBootScriptWidthUint32, kRegister, &Mask, &Value, 1, 5); });
  // With mask 0x80000000 and value 0, contents 0x00000001 give 0 and match at once, while
  // 0x80000000 keeps bit 31 set through all 5 polls and must be listed as a problem.
  for (uint32_t Contents : {0x00000001u, 0x80000000u}) {
    SCOPED_TRACE(Contents);
    sim::Board Resumed(Plat().BoardProfile());
    Resumed.DefineMmio32(kRegister, Contents);
    sim::BootScriptRecorder::ReplayResult R = BootScript().Replay(Resumed);
    EXPECT_EQ(R.Problems.empty(), (Contents & Mask) == Value);
  }
  sim::SetActiveBoard(&Board());
}

}  // namespace
}  // namespace coretune_test
