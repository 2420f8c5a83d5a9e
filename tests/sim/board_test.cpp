// Register-level behaviour of the simulated board.
#include <gtest/gtest.h>

#include "fwsupport/hardware_access.h"
#include "fwsupport/support.h"
#include "sim/board/cmos.h"
#include "sim/board/msr_catalog.h"
#include "sim/board/spi_flash.h"
#include "tests/common/sim_fixture.h"

namespace {

// Drives the simulated board through the firmware's own MSR, port and MMIO calls, then checks what
// came back, what was stored and what was recorded as a fault. Those calls take no board argument,
// so a test first makes a platform and keeps it alive while it accesses registers. A bad access
// does not stop the run: it yields a fixed value and adds an entry to the fault list, which is why
// tests check both. Most tests start from the machine built here, with two cores of two threads
// each. The last one builds boards directly from typed configuration.
std::unique_ptr<sim::Platform> FourThreads() {
  return simtest::MakePlatform(R"({"cpu": {"threads": 4, "threads_per_core": 2,
      "msrs": {"0xCE": "0x2200", "0x199": "0x1000"}, "thread_msrs": {"3": {"0x199": "0x2000"}}},
      "pci": {"0:0.0": {"0x2": "0x0C00", "0x48": "0xFED10001", "0x60": "0xF8000001"}, "0:31.0": {"0x40": "0x401"}}})");
}

TEST(Board, MsrScopeDecidesWhoSharesARegister) {
  auto P = FourThreads();
  sim::Board& B = P->TheBoard();
  EXPECT_EQ(B.PeekMsr(3, 0x199), 0x2000u) << "per-thread power-on override";
  EXPECT_EQ(B.PeekMsr(2, 0x199), 0x1000u);
  B.SetCurrentThread(1);
  // Thread 1 is the writer from here on. Thread 0 shares its core yet still reads 0x1000 from
  // 0x199, while thread 3, on the other core, sees the package-wide write to 0x610.
  WriteMsr(0x199, 0x1800);  // thread scope
  WriteMsr(0x1AA, 0x1);     // core scope: threads 0 and 1
  WriteMsr(0x610, 0x8000);  // package scope
  EXPECT_EQ(B.PeekMsr(0, 0x199), 0x1000u);
  EXPECT_EQ(B.PeekMsr(0, 0x1AA), 0x1u);
  EXPECT_EQ(B.PeekMsr(2, 0x1AA), 0x0u);
  EXPECT_EQ(B.PeekMsr(3, 0x610), 0x8000u);
  EXPECT_EQ(B.MsrsWritten(1).count(0x199), 1u);
  EXPECT_TRUE(B.Faults().empty());
}

TEST(Board, UnknownAndReadOnlyMsrsFault) {
  auto P = FourThreads();
  sim::Board& B = P->TheBoard();
  EXPECT_EQ(ReadMsr(0x12345), 0u);
  WriteMsr(0xCE, 0);
  EXPECT_EQ(B.PeekMsr(0, 0xCE), 0x2200u) << "a faulting write changes nothing";
  // Faults are kept in access order: the unknown read first, then the refused write.
  ASSERT_EQ(B.Faults().size(), 2u);
  EXPECT_NE(B.Faults()[0].find("unmodelled MSR 0x12345"), std::string::npos);
  EXPECT_NE(B.Faults()[1].find("read-only MSR 0xCE"), std::string::npos);
}

TEST(Board, LockBitFreezesTheRegisterUntilReset) {
  auto P = FourThreads();
  sim::Board& B = P->TheBoard();
  WriteMsr(0x610, (1ull << 63) | 0x1234);
  // Bit 63 was set by the previous write, so this one is dropped whole, low bits included.
  WriteMsr(0x610, 0x5678);
  EXPECT_EQ(B.PeekMsr(0, 0x610), (1ull << 63) | 0x1234);
  WriteMsr(0xE2, 0x8003);  // bit 15 locks bits 15:0 of the C-state configuration
  // The low half keeps 0x8003 and drops the 7, while bit 26 is taken: 0x4000000 | 0x8003 =
  // 0x4008003.
  WriteMsr(0xE2, 0x4000000 | 0x7);
  EXPECT_EQ(B.PeekMsr(0, 0xE2), 0x4008003u) << "bits above 15 stay writable";
  // Only the persistent state is carried over. MSR values are not part of it, and this profile
  // sets none for 0x610.
  auto Next = simtest::MakePlatform(R"({"cpu": {"threads": 1}})", P->State());
  EXPECT_EQ(Next->TheBoard().PeekMsr(0, 0x610), 0u) << "a reset clears the lock";
}

TEST(Board, ConfigurationSpaceThroughPortsAndEcamAgree) {
  auto P = FourThreads();
  WritePort32(0xCF8, PciConfigAddress(0, 0, 0, 0));
  // The data port returns the whole dword at offset 0, so the 16-bit register at offset 2 is its
  // upper half.
  EXPECT_EQ(ReadPort32(0xCFC) >> 16, 0x0C00u);
  // PCIEXBAR 0xF8000000: bus 0, device D at base + (D << 15).
  constexpr uint64_t Ecam = 0xF8000000;
  EXPECT_EQ(ReadMmio16(Ecam + 2), 0x0C00u);
  EXPECT_EQ(ReadMmio16(Ecam + (31 << 15) + 0x40), 0x401u);
  EXPECT_EQ(ReadMmio32(Ecam + (5 << 15)), 0xFFFFFFFFu) << "an absent function reads all ones";
  EXPECT_TRUE(P->TheBoard().Faults().empty());
}

TEST(Board, UnmodelledMmioAndPortsFault) {
  auto P = FourThreads();
  sim::Board& B = P->TheBoard();
  EXPECT_EQ(ReadMmio32(0xFEE00000), 0xFFFFFFFFu);
  WriteMmio32(0xFEE00000, 1);
  WritePort8(0x80, 0x55);
  // One fault for each of the three accesses above, reads and writes alike.
  EXPECT_EQ(B.Faults().size(), 3u);
  B.DefineMmio32(0xFED00000, 0x11223344);
  // Bytes are little-endian: offset 1 of 0x11223344 is 0x33.
  EXPECT_EQ(ReadMmio8(0xFED00001), 0x33u);
  // Clearing the low three bits gives 0x11223340 and OR 4 restores 0x11223344. The value does not
  // change, but the write must still be logged.
  EXPECT_EQ(AndOrMmio32(0xFED00000, 0xFFFFFFF8, 4), 0x11223344u);
  EXPECT_EQ(B.MmioWrittenValues().at(0xFED00000), 0x11223344u);
}

// MCHBAR with its enable bit clear decodes nothing: the registers and the
// mailbox there are gone, reads give all ones, writes are dropped, and each
// access is a fault. With the bit set the same base holds them.
TEST(Board, AnMchBarThatIsNotEnabledReadsAllOnes) {
  for (bool Enabled : {true, false}) {
    SCOPED_TRACE(Enabled ? "enabled" : "programmed, not enabled");
    auto P = simtest::MakePlatform(std::string(R"({"pci": {"0:0.0": {"0x48": ")") +
                                   (Enabled ? "0xFED10001" : "0xFED10000") +
                                   R"(", "0x60": "0xF8000001"}, "0:31.0": {"0x40": "0x401"}}})");
    sim::Board& B = P->TheBoard();
    EXPECT_EQ(B.MchBar(), Enabled ? 0xFED10000u : 0u);
    constexpr uint64_t Dram = 0xFED10000 + 0x58E0, Mailbox = 0xFED10000 + 0x5DA4;
    const uint64_t Before = ReadMmio64(Dram);
    WriteMmio32(Dram, 0x12345678);
    const uint32_t Interface = ReadMmio32(Mailbox);
    if (Enabled) {
      EXPECT_EQ(Before, 0u);
      EXPECT_EQ(ReadMmio32(Dram), 0x12345678u);
      EXPECT_EQ(Interface, 0u) << "the mailbox's interface word, idle";
      EXPECT_TRUE(B.Faults().empty());
    } else {
      EXPECT_EQ(Before, ~0ull);
      EXPECT_EQ(ReadMmio32(Dram), 0xFFFFFFFFu) << "the write was dropped";
      EXPECT_EQ(Interface, 0xFFFFFFFFu);
      // Two reads of the register, one write and one mailbox read make four; the 64-bit read
      // counts once.
      EXPECT_EQ(B.Faults().size(), 4u);
      EXPECT_EQ(ReadMmio32(0xFED10000 + 0x8000), 0xFFFFFFFFu) << "past the 32 KiB range: unmodelled";
      EXPECT_EQ(B.Faults().size(), 5u);
      EXPECT_EQ(B.Faults().back().find("not enabled"), std::string::npos);
    }
  }
}

TEST(Board, ProfilesGiveValuesExactlyForTheMsrsTheBoardModels) {
  auto P = FourThreads();
  // An index known to only one of the two lookups fails here and is printed in hex. Indexes from
  // 0x1000 up are not compared.
  for (uint32_t Index = 0; Index < 0x1000; ++Index)
    EXPECT_EQ(sim::IsModelledMsr(Index), P->TheBoard().MsrKnown(Index)) << sim::Hex(Index);
}

// Blocks take typed configuration; a board needs no profile, and the next
// boot of the same machine finds what survives a reset.
TEST(Board, BuildsFromTypedConfigurationAndKeepsItsPersistentState) {
  sim::BoardConfig C;
  C.Cpu.Threads = 2;
  C.Cpu.ThreadsPerCore = 2;
  C.Cpu.Msrs.push_back({0x199, 0x1000});
  C.Pci[{0, 0, 0}] = {{0x48, 4, 0xFED10001}};
  C.Cmos.Bank[0x51] = 7;
  C.Flash.Size = 0x10000;
  // The fill spans the whole 0x10000-byte part, so every byte of the image must read 0x5A.
  C.Flash.Fill.push_back({0, 0x10000, uint8_t(0x5A)});
  sim::Board First(C);
  EXPECT_EQ(First.PeekMsr(1, 0x199), 0x1000u);
  EXPECT_EQ(First.MchBar(), 0xFED10000u);
  EXPECT_EQ(sim::ExtendedCmos(First)[0x51], 7);
  EXPECT_EQ(sim::FindSpiFlash(First)->Part->Image(), std::vector<uint8_t>(0x10000, 0x5A));
  sim::ExtendedCmos(First)[0x51] = 9;
  sim::FindSpiFlash(First)->Part->Poke(0, 0);

  // The same configuration still says 7 for the CMOS byte and 0x5A for the flash, so reading 9 and
  // 0 shows that the persistent state wins over it.
  sim::Board Second(C, First.PersistentShared());
  EXPECT_EQ(sim::ExtendedCmos(Second)[0x51], 9);
  EXPECT_EQ(sim::FindSpiFlash(Second)->Part->At(0), 0);
  EXPECT_EQ(Second.PeekMsr(1, 0x199), 0x1000u) << "registers start again from their power-on values";
}

}  // namespace
