// Log blocks: every block holds its whole size without touching another, a
// freed block is handed out again, and logs built on them keep their entries.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/host/host_memory.h"

namespace {

TEST(HostMemoryTest, LogBlocksOfEverySizeKeepTheirBytesAndAreReused) {
  // Around the smallest block, the power-of-two steps and the largest pooled size.
  const std::vector<size_t> Sizes = {1, 64, 65, 100, 4096, 5000, 64 * 1024, (1u << 20), (1u << 20) + 1, 3u << 20};
  std::vector<uint8_t*> Blocks;
  for (size_t I = 0; I < Sizes.size(); ++I) {
    Blocks.push_back(static_cast<uint8_t*>(sim::TakeLogBlock(Sizes[I])));
    std::memset(Blocks[I], int(0x10 + I), Sizes[I]);
  }
  for (size_t I = 0; I < Sizes.size(); ++I)
    for (size_t At : {size_t(0), Sizes[I] / 2, Sizes[I] - 1})
      EXPECT_EQ(Blocks[I][At], 0x10 + I) << "block of " << Sizes[I] << " bytes, byte " << At;

  for (size_t I = 0; I < Sizes.size(); ++I) sim::GiveLogBlock(Blocks[I], Sizes[I]);
#if !FW_SANITIZE
  void* Again = sim::TakeLogBlock(5000);
  EXPECT_EQ(Again, Blocks[5]) << "a freed block of the same size is taken again";
  sim::GiveLogBlock(Again, 5000);
#endif

  sim::LogVector<uint64_t> Grown;
  sim::LogDeque<uint64_t> Appended;
  for (uint64_t K = 0; K < 100000; ++K) Grown.push_back(K * 3), Appended.push_back(K * 5);
  for (uint64_t K = 0; K < 100000; K += 997) {
    EXPECT_EQ(Grown[K], K * 3);
    EXPECT_EQ(Appended[K], K * 5);
  }
}

}  // namespace
