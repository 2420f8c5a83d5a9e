// The part's program stream (the whole range at once, a whole erased sector
// copied in, other bytes cleared eight at a time) against the same range sent
// as the controller's cycles, one page-bounded Program after another, and
// against NOR semantics byte by byte: new = old AND data.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/flash_contents.h"
#include "sim/board/spi_flash.h"
#include "tests/common/sim_fixture.h"

namespace {

// Two platforms built from one profile receive the same data at the same address, one through a
// single ProgramStream call and the other through a loop of Prefix and Program calls. All three
// sectors are then read back from both parts and compared with a result computed in the test.
// Command counts, log runs and the status register must agree as well, so the faster path stays
// indistinguishable to whoever inspects the part.
constexpr uint32_t kChunk = 64;  // the controller's program cycle
constexpr uint32_t kSector = sim::FlashContents::kSectorSize;
constexpr uint32_t kBase = 0x40000;

std::vector<uint8_t> Data(uint32_t Length) {
  std::vector<uint8_t> D(Length);
  // I * 7 repeats in its low byte every 256 bytes; mixing in I >> 8 makes neighbouring pages
  // differ, so data written to the wrong page shows up.
  for (uint32_t I = 0; I < Length; ++I) D[I] = uint8_t(0x5A ^ (I * 7) ^ (I >> 8));
  return D;
}

std::vector<uint8_t> Bytes(sim::SpiFlashPart& Part, uint32_t Address, uint32_t Length) {
  std::vector<uint8_t> Out(Length);
  Part.Read(Address, Out.data(), Length);
  return Out;
}

TEST(SpiProgramPaths, TheStreamLeavesWhatItsProgramsOneByOneLeave) {
  struct Case {
    const char* Name;
    const char* Fill;  // over the sectors from kBase before the program
    // Offset counts from kBase, and the range must stay inside the three filled sectors. The
    // longest reach is 0xFF3 + 0x1022 = 0x2015: 13 bytes in the first sector, the whole second and
    // 21 bytes of the third.
    uint32_t Offset, Length;
  } Cases[] = {
      {"an erased sector, whole", R"({"at": "0x40000", "size": "0x3000", "byte": "0xFF"})", 0, kSector},
      {"a sector that holds data, whole", R"({"at": "0x40000", "size": "0x3000", "pattern": 9})", 0, kSector},
      {"unaligned, within a page, not a multiple of 8", R"({"at": "0x40000", "size": "0x3000", "pattern": 9})", 3,
       0x3D},
      {"across a page boundary", R"({"at": "0x40000", "size": "0x3000", "byte": "0xFF"})", sim::kSpiPageSize - 0x10,
       0x30},
      {"unaligned across two sectors, the middle one erased and whole",
       R"({"at": "0x40000", "size": "0x3000", "byte": "0xFF"})", kSector - 13, kSector + 0x22},
      {"unaligned across two sectors that hold data", R"({"at": "0x40000", "size": "0x3000", "pattern": 4})",
       kSector - 13, kSector + 0x22},
      {"partly erased: bytes that hold data beside erased ones",
       R"({"at": "0x40000", "size": "0x3000", "pattern": 4}, {"at": "0x40800", "size": "0x1000", "byte": "0xFF"})",
       0x7F1, 0x1021},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Profile = std::string(R"({"extends": "desktop-306c3", "flash": {"fill": [)") + C.Fill + "]}}";
    auto StreamBoard = simtest::MakePlatform(Profile), CycleBoard = simtest::MakePlatform(Profile);
    sim::SpiFlashPart& Stream = *sim::FindSpiFlash(StreamBoard->TheBoard())->Part;
    sim::SpiFlashPart& Cycles = *sim::FindSpiFlash(CycleBoard->TheBoard())->Part;
    // Compared with a margin on either side: nothing outside the range may change.
    const uint32_t From = kBase, Span = 3 * kSector, Address = kBase + C.Offset;
    const std::vector<uint8_t> Before = Bytes(Stream, From, Span);
    ASSERT_EQ(Before, Bytes(Cycles, From, Span));
    const std::vector<uint8_t> D = Data(C.Length);

    const uint32_t Programs = Stream.ProgramStream(Address, D.data(), C.Length, kChunk, false);
    uint32_t Sent = 0;
    for (uint32_t Off = 0; Off < C.Length; ++Sent) {
      uint32_t At = Address + Off;
      // A piece ends at the cycle size, the end of the data or the page end, whichever comes
      // first. Starting 0x10 before a page end with 0x30 bytes gives pieces of 16 and 32.
      uint32_t Piece = std::min({kChunk, C.Length - Off, sim::kSpiPageSize - At % sim::kSpiPageSize});
      // Each program uses up the write-enable latch, so it has to be set again for every piece.
      Cycles.Prefix(sim::SpiOpWriteEnable);
      ASSERT_TRUE(Cycles.Program(At, D.data() + Off, Piece, false));
      Off += Piece;
    }

    std::vector<uint8_t> Expected = Before;
    for (uint32_t I = 0; I < C.Length; ++I) Expected[Address - From + I] &= D[I];
    // Comparing inside EXPECT_TRUE keeps a failure from printing the 12 KiB vectors.
    EXPECT_TRUE(Bytes(Stream, From, Span) == Expected) << "the stream";
    EXPECT_TRUE(Bytes(Cycles, From, Span) == Expected) << "the cycles";
    EXPECT_EQ(Programs, Sent);
    EXPECT_EQ(Stream.WriteCommands, Cycles.WriteCommands);
    EXPECT_EQ(Stream.CommandCount(), Cycles.CommandCount());
    // This must be fatal, because the loop indexes both logs by the length of the first.
    ASSERT_EQ(Stream.Log().size(), Cycles.Log().size());
    for (size_t I = 0; I < Stream.Log().size(); ++I) {
      SCOPED_TRACE("run " + std::to_string(I));
      EXPECT_EQ(Stream.Log()[I].Address, Cycles.Log()[I].Address);
      EXPECT_EQ(Stream.Log()[I].Length, Cycles.Log()[I].Length);
      EXPECT_EQ(Stream.Log()[I].Count, Cycles.Log()[I].Count);
    }
    EXPECT_EQ(Stream.ReadStatus(), Cycles.ReadStatus()) << "the write-enable latch is spent either way";
  }
}

}  // namespace
