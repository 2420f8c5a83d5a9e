// Region copy: block loop with read-back verification and one retry, the two
// marker bytes through the SMM record, and the failure paths.
#include "tests/flashmirror/fixture.h"

namespace fmtest {
namespace {

// The helpers split one mirror run into steps: Start boots a board from a JSON overlay and loads
// the driver, Mirror calls MirrorRegion in driver context, and the last two read back what the
// controller executed and which pool buffers are still live. Tests that loop over cases reset P
// and Machine before Start, so flash changed by one case never reaches the next.
class RegionCopyTest : public FlashMirrorTest {
 protected:
  // Both arguments are spliced in as JSON text: FlashMembers goes inside the "flash" object, More
  // beside it. The comma is added only when More has text, so Start() yields {"flash": {}}.
  void Start(const std::string& FlashMembers = "", const std::string& More = "") {
    Boot("{\"flash\": {" + FlashMembers + "}" + (More.empty() ? "" : ", " + More) + "}");
    LoadDriver();
  }
  // A DestinationSize of 0 stands for the source's size. Status starts as EFI_ABORTED so that a
  // call that never assigned it cannot pass for success.
  EFI_STATUS Mirror(uint64_t Source, uint64_t Destination, uint32_t Size, uint32_t DestinationSize = 0) {
    EFI_STATUS Status = EFI_ABORTED;
    BackupRegion S{Source, Size}, D{Destination, DestinationSize ? DestinationSize : Size};
    AsDriver([&] { Status = MirrorRegion(S, D); });
    return Status;
  }
  EFI_STATUS Mirror(const BackupRegionEntry& R) {
    return Mirror(R.Source.Address, R.Destination.Address, R.Source.Size, R.Destination.Size);
  }
  // Block start addresses (window) that received a program, in order.
  std::vector<uint64_t> ProgrammedBlocks() {
    std::vector<uint64_t> Out;
    // Block programs are addressed as BIOS-region offsets: 0xA20000 + 0xFF400000 gives window
    // address 0xFFE20000. Marker programs carry region type 0 and are filtered out here, so counts
    // of this list are counts of block programs.
    for (auto& R : Executed(sim::SpiOperationProgram))
      if (R.SpiRegionType == SpiRegionBios) Out.push_back(0xFF400000 + R.Address);
    return Out;
  }
  size_t LiveBootServicesBuffers() {
    size_t N = 0;
    // Only the driver's boot-services data is counted. The SMM request record is runtime data and
    // rightly outlives a mirror, so it must not show up as a leak.
    for (auto& [Address, B] : Plat().Core().LiveBuffers()) N += B.Type == EfiBootServicesData && B.Owner == "FlashMirrorDxe";
    return N;
  }
};

TEST_F(RegionCopyTest, RegionZeroCopiesFourteenBlocksAndMarksTheFirstThroughSmm) {
  // The source's marker bytes are not erased, so they would show if they were copied.
  Start("\"fill\": [{\"at\": \"0xF20070\", \"size\": 2, \"byte\": 0}]");
  // Both snapshots are taken before the mirror runs. The backup ends at 0xFFE20000 + 0xE0000 =
  // 0xFFF00000, so After begins at the first byte past it.
  std::vector<uint8_t> Source = WindowBytes(0xFFF20000, 0xE0000);
  std::vector<uint8_t> After = WindowBytes(0xFFF00000, 0x10000);
  EXPECT_EQ(Mirror(kRegions[0]), EFI_SUCCESS);
  std::vector<uint64_t> Blocks = ProgrammedBlocks();
  ASSERT_EQ(Blocks.size(), 14u);
  for (unsigned K = 0; K < 14; ++K) EXPECT_EQ(Blocks[K], 0xFFE20000u + K * 0x10000);
  ASSERT_EQ(Spi().SmmLog.size(), 1u) << "only the marker goes through SMM on this flash";
  EXPECT_EQ(Spi().SmmLog[0].OpcodeIndex, 6);
  // The marker's record holds a whole-flash address with region type 0, not a BIOS-region offset:
  // 0xE20070 is window address 0xFFE20070.
  EXPECT_EQ(Spi().SmmLog[0].Address, 0xE20070u);
  EXPECT_EQ(Spi().SmmLog[0].DataByteCount, 1u);
  EXPECT_EQ(Spi().SmmLog[0].SpiRegionType, 0u);
  std::vector<uint8_t> Backup = WindowBytes(0xFFE20000, 0xE0000);
  EXPECT_EQ(Backup[0x70], 0x01);
  EXPECT_EQ(Backup[0x71], 0xFF) << "the last-region marker is left erased";
  // These are the only two bytes allowed to differ from the source. Programming can clear bits but
  // not set them, so a copied 0 could not read 0x01 or 0xFF here.
  Source[0x70] = 0x01;
  Source[0x71] = 0xFF;
  EXPECT_TRUE(Backup == Source);
  EXPECT_EQ(WindowBytes(0xFFF00000, 0x10000), After) << "nothing beyond the region";
  EXPECT_EQ(LiveBootServicesBuffers(), 0u);
  ExpectWriteWindowClosed();
}

TEST_F(RegionCopyTest, RegionThreeMarksTheLastRegionAfterItsLoopEvenWhenABlockFails) {
  struct Case {
    const char* Name;
    const char* StuckBits;  // in the third block of the backup
    EFI_STATUS Status;
    unsigned Programs;   // programs of that third block
    // In the failing case blocks 0 and 1 are good and block 2 stops the loop, hence 2.
    unsigned Copied;     // blocks that hold the source afterwards
  } Cases[] = {
      {"all blocks good", "", EFI_SUCCESS, 1, 8},
      {"a bit that programs on the second attempt", "{\"address\": \"0xB20005\", \"mask\": 1, \"failures\": 1}",
       EFI_SUCCESS, 2, 8},
      {"a bit that never programs", "{\"address\": \"0xB20005\", \"mask\": 1}", EFI_DEVICE_ERROR, 2, 2},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    P.reset();
    Machine = {};
    // The source is all zeros so that every bit of the backup must be programmed, including the
    // stuck one. The marker byte is preset to 0xFF because it lies in region 0's backup, which
    // this test never erases.
    Start(std::string("\"fill\": [{\"at\": \"0x450000\", \"size\": \"0x80000\", \"byte\": 0}, "
                      "{\"at\": \"0xE20071\", \"size\": 1, \"byte\": \"0xFF\"}], \"stuck_bits\": [") +
          C.StuckBits + "]");
    std::vector<uint8_t> OldBackup = WindowBytes(0xFFB00000, 0x80000);
    EXPECT_EQ(Mirror(kRegions[3]), C.Status);
    unsigned ThirdBlock = 0;
    // Two programs of 0xFFB20000 mean the one retry was used: it succeeds when the bit fails once
    // and gives up when it never programs.
    for (uint64_t B : ProgrammedBlocks()) ThirdBlock += B == 0xFFB20000;
    EXPECT_EQ(ThirdBlock, C.Programs);
    ASSERT_EQ(Spi().SmmLog.size(), 1u);
    EXPECT_EQ(Spi().SmmLog[0].Address, 0xE20071u);
    EXPECT_EQ(FlashAt(0xFFE20071), 0x01);
    for (unsigned K = 0; K < 8; ++K) {
      std::vector<uint8_t> Block = WindowBytes(0xFFB00000 + K * 0x10000, 0x10000);
      // Block 2 of the failing case falls in neither branch, since its contents after two failed
      // attempts are not pinned down.
      if (K < C.Copied) {
        EXPECT_EQ(Block, std::vector<uint8_t>(0x10000, 0)) << "block " << K << " copied";
      } else if (K > 2) {
        EXPECT_TRUE(Block == std::vector<uint8_t>(OldBackup.begin() + K * 0x10000, OldBackup.begin() + (K + 1) * 0x10000))
            << "block " << K << " untouched after the failure";
      }
    }
    EXPECT_EQ(LiveBootServicesBuffers(), 0u);
    ExpectWriteWindowClosed();
  }
}

// A marker that does not read back stops nothing: every block of the region is
// copied and verified, and the region answers with a warning, not success.
TEST_F(RegionCopyTest, AMarkerThatDoesNotReadBackCopiesTheRegionAndWarns) {
  struct Case {
    const char* Name;
    const char* StuckBits;
    const char* More;
    int Region;
    // MarkerAfter follows from the stuck bit: 0x01 programmed over 0xFF with bit 7 held at 1 reads
    // 0x81. A marker that is never posted stays 0xFF.
    uint64_t Marker;
    uint8_t MarkerAfter;
  } Cases[] = {
      {"first-block marker with a bit that will not program", "{\"address\": \"0xE20070\", \"mask\": \"0x80\"}", "",
       0, 0xFFE20070, 0x81},
      {"last-region marker with a bit that will not program", "{\"address\": \"0xE20071\", \"mask\": \"0x80\"}", "",
       3, 0xFFE20071, 0x81},
      // The record is out of reach, so the marker is never posted.
      {"no SMM request record", "", "\"faults\": {\"absent_protocols\": [\"91BA534A-8E06-4CA6-8915-5F258BE1DC9C\"]}",
       0, 0xFFE20070, 0xFF},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    P.reset();
    Machine = {};
    Start(std::string("\"fill\": [{\"at\": \"0xE20070\", \"size\": 2, \"byte\": \"0xFF\"}], \"stuck_bits\": [") +
              C.StuckBits + "]",
          C.More);
    const BackupRegionEntry& R = kRegions[C.Region];
    std::vector<uint8_t> Source = WindowBytes(R.Source);
    EXPECT_EQ(Mirror(R), EFI_WARN_WRITE_FAILURE);
    // One program per block shows that the marker's failure neither cuts the loop short nor
    // triggers block retries.
    EXPECT_EQ(ProgrammedBlocks().size(), R.Source.Size / 0x10000) << "every block";
    EXPECT_EQ(FlashAt(C.Marker), C.MarkerAfter);
    std::vector<uint8_t> Backup = WindowBytes(R.Destination);
    // The markers lie inside region 0's backup only, so they are masked out there; region 3's
    // backup is compared as it stands.
    if (C.Region == 0) Backup[0x70] = Source[0x70], Backup[0x71] = Source[0x71];
    EXPECT_TRUE(Backup == Source) << "the backup holds the primary";
    EXPECT_EQ(LiveBootServicesBuffers(), 0u);
    ExpectWriteWindowClosed();
  }
}

// One boot serves both regions, so the log adds up to 42 block programs. With no marker to write,
// no SMI is raised at all on this flash.
TEST_F(RegionCopyTest, MiddleRegionsWriteNoMarker) {
  Start();
  for (int R : {1, 2}) {
    SCOPED_TRACE("region " + std::to_string(R));
    EXPECT_EQ(Mirror(kRegions[R]), EFI_SUCCESS);
    EXPECT_EQ(WindowBytes(kRegions[R].Destination), WindowBytes(kRegions[R].Source));
  }
  EXPECT_EQ(Spi().Smis, 0u);
  EXPECT_EQ(ProgrammedBlocks().size(), 2u + 40u);
}

TEST_F(RegionCopyTest, OnlyWholeBlocksAreCopied) {
  Start();
  std::vector<uint8_t> Tail = WindowBytes(0xFFE10000, 0x10000);
  // 0x18000 is one 64 KiB block and a half: the half is dropped without an error, and the second
  // destination block keeps its old bytes.
  EXPECT_EQ(Mirror(0xFFF00000, 0xFFE00000, 0x18000), EFI_SUCCESS);
  EXPECT_EQ(ProgrammedBlocks(), std::vector<uint64_t>{0xFFE00000});
  EXPECT_EQ(WindowBytes(0xFFE10000, 0x10000), Tail);
  Spi().Log.clear();
  // One byte short of a block means zero blocks, which still counts as success. The log was
  // cleared first so that it shows this call alone.
  EXPECT_EQ(Mirror(0xFFF00000, 0xFFE00000, 0xFFFF), EFI_SUCCESS);
  EXPECT_TRUE(Spi().Log.empty());
}

TEST_F(RegionCopyTest, FailsBeforeTouchingTheFlash) {
  struct Case {
    const char* Name;
    const char* More;
    int FailAllocation;  // 1: first buffer, 2: second buffer
    uint32_t DestinationSize;
    EFI_STATUS Status;
  } Cases[] = {
      {"no SPI protocol", "\"spi\": {\"absent\": true}", 0, 0, EFI_NOT_FOUND},
      {"first buffer", "", 1, 0, EFI_OUT_OF_RESOURCES},
      {"second buffer", "", 2, 0, EFI_OUT_OF_RESOURCES},
      {"destination smaller than the source", "", 0, 0x10000, EFI_BAD_BUFFER_SIZE},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    P.reset();
    Machine = {};
    Start("", C.More);
    std::vector<uint8_t> Before = FlashBytes();
    uint64_t Allocations = Plat().Core().AllocationCount();
    // The failure point is an absolute allocation number, so it is set relative to those already
    // made by boot and driver load.
    if (C.FailAllocation) Plat().Core().FailAllocationAt = Allocations + C.FailAllocation;
    EXPECT_EQ(Mirror(0xFFF00000, 0xFFE00000, 0x20000, C.DestinationSize), C.Status);
    EXPECT_TRUE(FlashBytes() == Before);
    EXPECT_TRUE(Spi().Log.empty());
    // When the second buffer fails, the first must already have been freed.
    EXPECT_EQ(LiveBootServicesBuffers(), 0u);
    if (!C.FailAllocation) {
      // A missing protocol or a size mismatch is detected before any buffer is allocated.
      EXPECT_EQ(Plat().Core().AllocationCount(), Allocations);
    }
  }
}

TEST_F(RegionCopyTest, MarkerWithoutRecordStillOpensAndClosesTheWindow) {
  Start("", "\"faults\": {\"absent_protocols\": [\"91BA534A-8E06-4CA6-8915-5F258BE1DC9C\"]}");
  AsDriver([] { WriteMarkerByte(0xE20070); });
  EXPECT_EQ(Spi().Smis, 0u);
  // The two writes are the opening and the closing of the window; both happen although no SMI is
  // raised between them.
  EXPECT_EQ(Flash().RangeWrites[0xFED1F874], 2u);
  ExpectWriteWindowClosed();
}

}  // namespace
}  // namespace fmtest
