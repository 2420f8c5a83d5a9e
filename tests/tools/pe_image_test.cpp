// The shipped images are PE32+ boot-service drivers a firmware core can load:
// x86-64, subsystem 11, no imports, relocatable.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Reads the headers of three built driver images and checks the fields a loader depends on. Parse
// finds the PE header through the DOS header and fills a PeFacts by fixed offsets, fetching values
// with At; the test then judges them. Parse rejects only missing signatures, so a wrong machine or
// format shows up as a failed expectation on its own field.
struct PeFacts {
  uint16_t Machine = 0, Characteristics = 0, Magic = 0, Subsystem = 0, DllCharacteristics = 0;
  uint32_t EntryPoint = 0, ImportSize = 0, RelocSize = 0, RelocRva = 0, SectionAlignment = 0, FileAlignment = 0;
};

// Copies the value out because header offsets need not be aligned for T. A read that would pass
// the end of the image yields zero, so callers need no bounds checks.
template <class T>
T At(const std::vector<uint8_t>& Image, size_t Offset) {
  T Value{};
  if (Offset + sizeof(T) <= Image.size()) std::memcpy(&Value, Image.data() + Offset, sizeof(T));
  return Value;
}

bool Parse(const std::vector<uint8_t>& Image, PeFacts& F) {
  if (Image.size() < 0x40 || Image[0] != 'M' || Image[1] != 'Z') return false;
  uint32_t Pe = At<uint32_t>(Image, 0x3C);
  if (At<uint32_t>(Image, Pe) != 0x00004550) return false;  // "PE\0\0"
  size_t Coff = Pe + 4, Opt = Coff + 20;
  F.Machine = At<uint16_t>(Image, Coff);
  F.Characteristics = At<uint16_t>(Image, Coff + 18);
  F.Magic = At<uint16_t>(Image, Opt);
  F.EntryPoint = At<uint32_t>(Image, Opt + 16);
  F.SectionAlignment = At<uint32_t>(Image, Opt + 32);
  F.FileAlignment = At<uint32_t>(Image, Opt + 36);
  F.Subsystem = At<uint16_t>(Image, Opt + 68);
  F.DllCharacteristics = At<uint16_t>(Image, Opt + 70);
  uint32_t Directories = At<uint32_t>(Image, Opt + 108);
  // Data directories are 8-byte pairs of address and size, starting at offset 112 in PE32+. Entry
  // 1 is the import table, so its size is at 112 + 8 + 4 = 124; entry 5 holds the base
  // relocations.
  if (Directories > 1) F.ImportSize = At<uint32_t>(Image, Opt + 112 + 8 * 1 + 4);
  if (Directories > 5) {
    F.RelocRva = At<uint32_t>(Image, Opt + 112 + 8 * 5);
    F.RelocSize = At<uint32_t>(Image, Opt + 112 + 8 * 5 + 4);
  }
  return true;
}

struct ImageCase {
  const char* Name;
  bool HasAbsoluteAddresses;  // static interface records hold function pointers
};

TEST(PeImages, BootServiceDriversWithoutImports) {
  const ImageCase Cases[] = {{"CoreTuneDxe", false}, {"FlashMirrorDxe", true}, {"VideoTableDxe", false}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::ifstream In(std::string(FW_BINARY_DIR) + "/efi/" + C.Name + ".efi", std::ios::binary);
    // The skip returns from the whole test, so one absent image also leaves the cases after it
    // unchecked.
    if (!In) GTEST_SKIP() << "PE32+ images are not part of this build";
    std::vector<uint8_t> Image((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    PeFacts F;
    ASSERT_TRUE(Parse(Image, F));
    EXPECT_EQ(F.Machine, 0x8664);
    EXPECT_EQ(F.Magic, 0x20B) << "PE32+";
    EXPECT_EQ(F.Subsystem, 11) << "EFI boot-service driver";
    EXPECT_EQ(F.ImportSize, 0u) << "nothing imported";
    EXPECT_EQ(F.Characteristics & 0x0001, 0) << "relocations not stripped";
    EXPECT_NE(F.EntryPoint, 0u);
    EXPECT_GE(F.SectionAlignment, F.FileAlignment);
    if (C.HasAbsoluteAddresses) {
      EXPECT_GT(F.RelocSize, 0u) << "base relocations present";
    }
  }
}

}  // namespace
