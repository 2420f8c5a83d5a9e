// Flash contents made lazily: what a part reads at first power-on, that it
// stores only the sectors it has to, and that a write changes only its own part.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "sim/host/address_pattern.h"
#include "sim/board/flash_contents.h"

namespace {

constexpr uint32_t kSize = 0x10000;

sim::SpiFlashConfig Part(std::vector<sim::SpiFlashFill> Fill, std::shared_ptr<const std::vector<uint8_t>> Image = {}) {
  sim::SpiFlashConfig C;
  C.Size = kSize;
  C.Image = std::move(Image);
  C.Fill = std::move(Fill);
  return C;
}

TEST(FlashContentsTest, APartReadsItsImageThenItsFillsInOrder) {
  auto Image = std::make_shared<std::vector<uint8_t>>(kSize);
  for (uint32_t A = 0; A < kSize; ++A) (*Image)[A] = uint8_t(A * 7 + (A >> 8));
  std::vector<sim::SpiFlashFill> Fills = {{0x0FF0, 0x20, uint8_t(0x11)},   // across a sector boundary
                                          {0x0FF8, 0x4, uint8_t(0x22)},    // over the first, later wins
                                          {0x3000, 0x1000, uint8_t(0xFF)}};
  sim::FlashContents C(Part(Fills, Image));
  std::vector<uint8_t> Expected = *Image;
  for (const sim::SpiFlashFill& F : Fills) std::fill_n(Expected.begin() + F.At, F.Size, *F.Byte);
  EXPECT_EQ(C.Image(), Expected);
  EXPECT_TRUE(C.Matches(0x3000, nullptr, 0x1000));
  EXPECT_EQ(C.StoredSectors(), 2u) << "only the sectors a fill changed from the image";
}

TEST(FlashContentsTest, UntouchedSectorsShowTheSharedPatternAndAWriteCopiesOneSector) {
  sim::FlashContents First(Part({{0x5800, 0x1000, std::nullopt, 7}}));
  sim::FlashContents Second(Part({}));
  std::vector<uint8_t> A = First.Image(), B = Second.Image();
  EXPECT_EQ(std::vector<uint8_t>(A.begin(), A.begin() + 0x5800), std::vector<uint8_t>(B.begin(), B.begin() + 0x5800));
  EXPECT_NE(std::vector<uint8_t>(A.begin() + 0x5800, A.begin() + 0x6800),
            std::vector<uint8_t>(B.begin() + 0x5800, B.begin() + 0x6800))
      << "another seed, another pattern";
  EXPECT_NE(std::vector<uint8_t>(B.begin(), B.begin() + 0x1000), std::vector<uint8_t>(B.begin() + 0x1000, B.begin() + 0x2000))
      << "the pattern differs from sector to sector";
  EXPECT_EQ(Second.StoredSectors(), 0u) << "reading the pattern stores nothing";

  uint8_t Zero = 0;
  Second.Write(0x1234, &Zero, 1);
  EXPECT_EQ(Second.StoredSectors(), 1u);
  EXPECT_EQ(Second.At(0x1234), 0);
  EXPECT_EQ(Second.At(0x1235), B[0x1235]);
  EXPECT_EQ(First.At(0x1234), B[0x1234]) << "the other part still shows the pattern";
  EXPECT_EQ(sim::FlashContents(Part({})).At(0x1234), B[0x1234]) << "and so does a new one";

  Second.EraseSector(0x1234);
  EXPECT_EQ(Second.StoredSectors(), 0u);
  EXPECT_TRUE(Second.Matches(0x1000, nullptr, 0x1000));
  EXPECT_FALSE(Second.Matches(0x1000, nullptr, 0x1001));
}

// A whole sector written back from where the last read put it shares the
// source's storage; every write after that must still change only its own sector.
TEST(FlashContentsTest, ASectorWrittenFromAReadSharesStorageUntilEitherIsWritten) {
  sim::FlashContents C(Part({}));
  std::vector<uint8_t> Own(0x1000);
  for (uint32_t I = 0; I < Own.size(); ++I) Own[I] = uint8_t(I * 13);
  C.Write(0x3000, Own.data(), 0x1000);  // storage of its own
  const std::vector<uint8_t> Before = C.Image();

  std::vector<uint8_t> Buffer(0x2000);
  C.Read(0x2000, Buffer.data(), 0x2000);  // a pattern sector, then the one with its own storage
  C.Write(0x8000, Buffer.data(), 0x1000);
  C.Write(0x9000, Buffer.data() + 0x1000, 0x1000);
  EXPECT_EQ(C.StoredSectors(), 2u) << "the copies share their sources' storage";
  uint8_t Zero = 0;
  C.Write(0x8010, &Zero, 1);
  C.Write(0x3020, &Zero, 1);
  std::vector<uint8_t> Expected = Before;
  std::copy(Before.begin() + 0x2000, Before.begin() + 0x4000, Expected.begin() + 0x8000);
  Expected[0x8010] = 0;
  Expected[0x3020] = 0;
  EXPECT_EQ(C.Image(), Expected) << "each write changed its own sector only";

  // Bytes changed after the read, or not a source sector's start: stored as given.
  C.Read(0x4000, Buffer.data(), 0x2000);
  Buffer[5] ^= 0xFF;
  C.Write(0xA000, Buffer.data(), 0x1000);
  C.Write(0xB000, Buffer.data() + 1, 0x1000);
  std::copy(Buffer.begin(), Buffer.begin() + 0x1000, Expected.begin() + 0xA000);
  std::copy(Buffer.begin() + 1, Buffer.begin() + 0x1001, Expected.begin() + 0xB000);
  EXPECT_EQ(C.Image(), Expected);

  // Passed on in a copy of the read buffer (a request record): found at the
  // same offset into the copy, and shared only while the bytes are unchanged.
  C.Read(0x2000, Buffer.data(), 0x2000);
  std::vector<uint8_t> Copy = Buffer;
  C.Write(0xC000, Copy.data() + 0x1000, 0x1000, 0x1000);
  EXPECT_EQ(C.ReadView(0xC000), C.ReadView(0x3000)) << "the copy of the stored sector shares it";
  C.Write(0xD000, Copy.data() + 0x1000, 0x1000, 0);
  EXPECT_NE(C.ReadView(0xD000), C.ReadView(0x2000)) << "not the bytes of the sector at that offset";
  Copy[0x10] ^= 0xFF;
  C.Write(0xE000, Copy.data(), 0x1000, 0);
  EXPECT_NE(C.ReadView(0xE000), C.ReadView(0x2000)) << "changed since the read";
  std::copy(Buffer.begin() + 0x1000, Buffer.begin() + 0x2000, Expected.begin() + 0xC000);
  std::copy(Buffer.begin() + 0x1000, Buffer.begin() + 0x2000, Expected.begin() + 0xD000);
  std::copy(Copy.begin(), Copy.begin() + 0x1000, Expected.begin() + 0xE000);
  C.Write(0xC020, &Zero, 1);
  Expected[0xC020] = 0;
  EXPECT_EQ(C.Image(), Expected) << "each sector holds the bytes written to it";
}

// A half-erased byte senses its weak bits anew on every read, by whichever
// path; a peek shows the next read without being one. Only an erase, a write
// of firm bytes or a program of 0 into a weak bit ends it, and no copy of the
// contents and no sector made from its bytes changes when it is read again.
TEST(FlashContentsTest, AnUnstableByteReadsAnewOnEveryReadUntilErased) {
  sim::FlashContents C(Part({{0x2000, 0x2000, uint8_t(0x00)}}));
  C.NoiseSeed = 5;
  C.MakeUnstable(0x2010, 0xFF);
  C.MakeUnstable(0x2011, 0x0F);
  EXPECT_TRUE(C.UnstableIn(0x2000, 0x1000));
  EXPECT_FALSE(C.UnstableIn(0x2012, 0x2000));

  // Every read path: a copy, a compare, a pointer view.
  // Each path reads the byte once; Expected is the peek taken just before.
  using ReadPath = uint8_t (*)(const sim::FlashContents&, uint8_t Expected);
  const std::pair<const char*, ReadPath> Paths[] = {
      {"read", [](const sim::FlashContents& F, uint8_t) { uint8_t B; F.Read(0x2010, &B, 1); return B; }},
      {"compare", [](const sim::FlashContents& F, uint8_t E) { return F.Matches(0x2010, &E, 1) ? E : uint8_t(~E); }},
      {"view", [](const sim::FlashContents& F, uint8_t) { return *F.ReadView(0x2010); }},
  };
  for (const auto& [Name, Read] : Paths) {
    SCOPED_TRACE(Name);
    std::set<uint8_t> Seen;
    for (int I = 0; I < 16; ++I) {
      uint8_t Next = C.At(0x2010);
      EXPECT_EQ(C.At(0x2010), Next) << "a peek is no read";
      EXPECT_EQ(C.Image()[0x2010], Next) << "nor is an image of the part";
      EXPECT_EQ(Read(C, Next), Next) << "a peek shows what the next read senses";
      Seen.insert(Next);
    }
    EXPECT_GT(Seen.size(), 4u) << "eight weak bits sense differently from read to read";
  }
  for (int I = 0; I < 16; ++I) {
    uint8_t B;
    C.Read(0x2011, &B, 1);
    EXPECT_EQ(B & 0xF0, 0x00) << "the bits that are not weak read as stored";
  }

  // A saved copy and a sector written from the bytes read keep what they hold.
  sim::FlashContents Saved = C;
  std::vector<uint8_t> Sector(0x1000);
  C.Read(0x2000, Sector.data(), 0x1000);
  C.Write(0x6000, Sector.data(), 0x1000);
  uint8_t SavedByte = Saved.At(0x2010);
  for (int I = 0; I < 8; ++I) C.Read(0x2000, Sector.data() + 0x800, 1);
  EXPECT_EQ(Saved.At(0x2010), SavedByte);
  EXPECT_FALSE(C.UnstableIn(0x6000, 0x1000));
  std::vector<uint8_t> Copied(0x1000);
  C.Read(0x6000, Copied.data(), 0x1000);
  EXPECT_TRUE(std::equal(Copied.begin(), Copied.end(), Sector.begin())) << "firm where it was written";

  // A program of 0 into weak bits makes them firm 0s; an erase ends them all.
  const uint8_t Program[2] = {0x0F, 0x00};
  C.SettleProgrammed(0x2010, Program, 2);
  EXPECT_EQ(C.Unstable().at(0x2010), 0x0F) << "bits programmed 1 stay weak";
  EXPECT_EQ(C.Unstable().count(0x2011), 0u);
  C.EraseSector(0x2000);
  EXPECT_TRUE(C.Unstable().empty());
  EXPECT_TRUE(C.Matches(0x2000, nullptr, 0x1000));
}

// The pattern is filled many bytes at a time where the processor allows; every
// byte must still be the one the formula gives, at any start, length and seed.
TEST(FlashContentsTest, TheAddressPatternIsTheSameFilledInBulkAsByteByByte) {
  EXPECT_EQ(sim::AddressPatternByte(0, 0), 0x5E);
  EXPECT_EQ(sim::AddressPatternByte(1, 0), 0xCA);
  EXPECT_EQ(sim::AddressPatternByte(0x400000, 0), 0x52);
  EXPECT_EQ(sim::AddressPatternByte(0xFFFFFFFF, 7), 0xD3);
  for (uint32_t Address : {0u, 0x12345u, 0xFFFFFFF0u /* wraps at 4 GiB */})
    for (uint32_t Length : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 65u, 97u, 0x1000u, 0x1003u, 0x1023u})
      for (uint32_t Seed : {0u, 7u, 0xFFFFFFFFu}) {
        std::vector<uint8_t> Bulk(Length + 1, 0xA5), Bytewise(Length + 1, 0xA5), Twice(Length + 1, 0xA5),
            AlsoOut(Length + 1, 0xA5);
        sim::FillAddressPattern(Bulk.data(), Address, Length, Seed);
        sim::FillAddressPattern(Twice.data(), Address, Length, Seed, AlsoOut.data());
        for (uint32_t I = 0; I < Length; ++I) Bytewise[I] = sim::AddressPatternByte(Address + I, Seed);
        EXPECT_EQ(Bulk, Bytewise) << "address " << Address << ", length " << Length << ", seed " << Seed
                                  << " (the byte past the end must stay untouched)";
        EXPECT_EQ(Twice, Bytewise) << "address " << Address << ", length " << Length << ", seed " << Seed;
        EXPECT_EQ(AlsoOut, Bytewise) << "the second copy, address " << Address << ", length " << Length;
      }
}

}  // namespace
