// The images' reads of the memory-mapped flash window, run over a buffer that
// stands in for the window: the span copy and the comparison with expected
// bytes or with erased flash (0xFF) when no bytes are given.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// fwsupport/physical_target.cpp as the images have it, under the names the test build gives it.
void TargetReadPhysical(void* Buffer, uint64_t Address, uint32_t Length);
bool TargetPhysicalMatches(uint64_t Address, const uint8_t* Expected, uint32_t Length);

namespace {

constexpr uint64_t kWindow = 0xFFE20000;  // where the buffer stands
std::vector<uint8_t> gWindow;
std::vector<uint64_t> gTranslated;  // every address turned into a pointer

}  // namespace

// The identity mapping of the images, here onto the buffer.
const volatile uint8_t* TargetPhysicalToPointer(uint64_t Address) {
  gTranslated.push_back(Address);
  return gWindow.data() + (Address - kWindow);
}

namespace {

class PhysicalTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    gWindow.assign(0x3000, 0xFF);
    for (size_t I = 0; I < 0x1000; ++I) gWindow[I] = uint8_t(I * 13 + 1);  // data, then erased flash
    gWindow[0x2000] = 0x7F;                                                // and one programmed byte
    gTranslated.clear();
  }
};

TEST_F(PhysicalTarget, ReadCopiesExactlyTheSpan) {
  struct Case {
    uint32_t Offset, Length;
  } Cases[] = {{0, 0x1000}, {3, 0x3D}, {0xFF0, 0x30}, {0x7, 1}, {0x100, 0}};
  for (const Case& C : Cases) {
    SCOPED_TRACE("offset " + std::to_string(C.Offset) + ", length " + std::to_string(C.Length));
    gTranslated.clear();
    std::vector<uint8_t> Out(C.Length + 2, 0xA5);
    TargetReadPhysical(Out.data() + 1, kWindow + C.Offset, C.Length);
    EXPECT_EQ(Out.front(), 0xA5);
    EXPECT_EQ(Out.back(), 0xA5) << "nothing past the span";
    for (uint32_t I = 0; I < C.Length; ++I) ASSERT_EQ(Out[1 + I], gWindow[C.Offset + I]) << I;
    EXPECT_EQ(gTranslated, std::vector<uint64_t>{kWindow + C.Offset}) << "one translation for the span";
  }
}

TEST_F(PhysicalTarget, MatchesComparesWithTheBytesOrWithErasedFlash) {
  std::vector<uint8_t> Same(gWindow.begin() + 0x10, gWindow.begin() + 0x50);
  std::vector<uint8_t> LastDiffers = Same;
  LastDiffers.back() ^= 0x80;
  struct Case {
    const char* Name;
    uint32_t Offset;
    const uint8_t* Expected;
    uint32_t Length;
    bool Matches;
  } Cases[] = {
      {"the same bytes", 0x10, Same.data(), uint32_t(Same.size()), true},
      {"the last byte differs", 0x10, LastDiffers.data(), uint32_t(LastDiffers.size()), false},
      {"erased flash", 0x1000, nullptr, 0x1000, true},
      {"erased but for the first byte", 0xFFF, nullptr, 0x100, false},
      {"erased but for the last byte", 0x1000, nullptr, 0x1001, false},
      {"nothing to compare", 0x10, LastDiffers.data(), 0, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(TargetPhysicalMatches(kWindow + C.Offset, C.Expected, C.Length), C.Matches);
  }
}

}  // namespace
