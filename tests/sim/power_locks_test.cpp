// The lock bits of the power-management MSRs: once set, they freeze exactly
// the bits the silicon freezes and leave the others writable.
#include <gtest/gtest.h>

#include "fwsupport/hardware_access.h"
#include "tests/common/sim_fixture.h"

namespace {

struct LockCase {
  const char* Name;
  uint32_t Index;
  unsigned LockBit;
  uint64_t Frozen;  // bits a locked register keeps, the lock bit included
};

constexpr uint64_t All = ~0ull;

constexpr LockCase kLocks[] = {
    {"C-state configuration", 0xE2, 15, 0xFFFF},
    {"package power limit", 0x610, 63, All},
    {"DRAM power limit", 0x618, 63, All},
    {"power control", 0x1FC, 23, (1u << 0) | (1u << 21) | (1u << 22) | (1u << 23)},
    {"PL3", 0x615, 31, 0xFFFFFFFF},
    {"Config TDP control", 0x64B, 31, All},
    {"turbo activation ratio", 0x64C, 31, All},
};

TEST(PowerLocks, LockFreezesItsBitsAndNoOthers) {
  for (const LockCase& C : kLocks) {
    SCOPED_TRACE(C.Name);
    auto P = simtest::MakePlatform(simtest::MinimalProfile());
    sim::Board& B = P->TheBoard();
    uint64_t Lock = 1ull << C.LockBit;
    uint64_t ReadOnly = B.Msr(C.Index)->ReadOnlyMask;  // the part's own bits, never writable
    ASSERT_EQ(ReadOnly & Lock, 0u);

    // Unlocked, every writable bit follows the write, the lock bit too.
    WriteMsr(C.Index, All & ~Lock);
    EXPECT_EQ(B.PeekMsr(0, C.Index), All & ~Lock & ~ReadOnly);
    WriteMsr(C.Index, 0);
    EXPECT_EQ(B.PeekMsr(0, C.Index), 0u);

    constexpr uint64_t Pattern = 0x5A5A5A5A5A5A5A5Aull;
    uint64_t Locked = ((Pattern & ~Lock) | Lock) & ~ReadOnly;
    uint64_t Attempt = ~Pattern & ~Lock;  // tries to flip every bit and to unlock
    WriteMsr(C.Index, Locked);
    WriteMsr(C.Index, Attempt);
    EXPECT_EQ(B.PeekMsr(0, C.Index), (Locked & C.Frozen) | (Attempt & ~C.Frozen & ~ReadOnly));
    EXPECT_TRUE(B.Faults().empty());
  }
}

TEST(PowerLocks, CStateLockIsPerCore) {
  auto P = simtest::MakePlatform(R"({"cpu": {"threads": 4, "threads_per_core": 2},
      "pci": {"0:0.0": {"0x48": "0xFED10001", "0x60": "0xF8000001"}, "0:31.0": {"0x40": "0x401"}}})");
  sim::Board& B = P->TheBoard();
  WriteMsr(0xE2, 0x8000);  // core 0 locks
  B.SetCurrentThread(2);
  WriteMsr(0xE2, 0x0003);
  B.SetCurrentThread(1);
  WriteMsr(0xE2, 0x0003);
  EXPECT_EQ(B.PeekMsr(1, 0xE2), 0x8000u) << "the sibling thread shares the locked register";
  EXPECT_EQ(B.PeekMsr(2, 0xE2), 0x0003u) << "the other core is not locked";
}

}  // namespace
