// The drop-in FFS files of every module and the VBT file, parsed back the way a
// firmware volume and a DXE dispatcher read them, against the module descriptions.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "generated/dxe_driver_images.h"
#include "generated/dxe_modules.h"
#include "sim/platform/ffs.h"

// How a case names its module (found beside DxeModule, in the global namespace).
void PrintTo(const DxeModule& M, std::ostream* Os) { *Os << M.Name; }

namespace {

namespace ffs = sim::ffs;

const std::string FirmwareDir = std::string(FW_BINARY_DIR) + "/firmware/";
const std::string EfiDir = std::string(FW_BINARY_DIR) + "/efi/";

std::optional<std::vector<uint8_t>> ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// A DXE dispatcher's evaluation over the installed protocols; nullopt for an
// expression it would reject (unknown or ordering opcodes, stack misuse, no END).
std::optional<bool> EvaluateDepex(const uint8_t* Expression, size_t Size, const std::vector<EFI_GUID>& Installed) {
  std::vector<bool> Stack;
  size_t P = 0;
  while (P < Size) {
    uint8_t Op = Expression[P++];
    switch (Op) {
      case 0x02: {  // PUSH
        if (Size - P < sizeof(EFI_GUID)) return std::nullopt;
        EFI_GUID G;
        std::memcpy(&G, Expression + P, sizeof G);
        P += sizeof G;
        bool Present = false;
        for (const EFI_GUID& I : Installed) Present = Present || GuidEquals(I, G);
        Stack.push_back(Present);
        break;
      }
      case 0x03:    // AND
      case 0x04: {  // OR
        if (Stack.size() < 2) return std::nullopt;
        bool B = Stack.back();
        Stack.pop_back();
        Stack.back() = Op == 0x03 ? (Stack.back() && B) : (Stack.back() || B);
        break;
      }
      case 0x05:  // NOT
        if (Stack.empty()) return std::nullopt;
        Stack.back() = !Stack.back();
        break;
      case 0x06:
        Stack.push_back(true);
        break;
      case 0x07:
        Stack.push_back(false);
        break;
      case 0x08:  // END
        if (Stack.size() != 1 || P != Size) return std::nullopt;
        return Stack.back();
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

struct DepexCase {
  std::string Name;
  std::vector<EFI_GUID> Installed;
  bool Dispatched;
};

std::vector<EFI_GUID> Guids(const EFI_GUID* List, unsigned Count) {
  return List == nullptr ? std::vector<EFI_GUID>() : std::vector<EFI_GUID>(List, List + Count);
}

// What a dispatcher must decide for a module, from its description alone: with
// every protocol of its expression it runs, without any one of them it waits
// (with none in the expression it runs at once), and other protocols change nothing.
std::vector<DepexCase> CasesOf(const DxeModule& M) {
  std::vector<EFI_GUID> Depex = Guids(M.Depex, M.DepexCount);
  std::vector<EFI_GUID> Everything;
  for (const DxeModule& Other : kDxeModules) {
    std::vector<EFI_GUID> More = Guids(Other.Produces, Other.ProducesCount);
    Everything.insert(Everything.end(), More.begin(), More.end());
  }
  Everything.insert(Everything.end(), Depex.begin(), Depex.end());
  std::vector<DepexCase> Cases = {{"nothing installed", {}, Depex.empty()},
                                  {"its protocols", Depex, true},
                                  {"every protocol of every module", Everything, true}};
  for (size_t I = 0; I < Depex.size(); ++I) {
    std::vector<EFI_GUID> Without = Depex;
    Without.erase(Without.begin() + ptrdiff_t(I));
    Cases.push_back({"without protocol " + std::to_string(I), Without, false});
  }
  return Cases;
}

class DriverFfsTest : public ::testing::TestWithParam<DxeModule> {
 protected:
  void SetUp() override {
    auto Bytes = ReadAll(FirmwareDir + GetParam().Name + ".ffs");
    if (!Bytes) GTEST_SKIP() << "no PE32+ images in this build";
    File = std::move(*Bytes);
    ffs::VolumeWalk Walk = ffs::WalkVolume(File, false);
    ASSERT_FALSE(Walk.Corrupt);
    ASSERT_EQ(Walk.Files.size(), 1u);
    Info = Walk.Files[0];
    ffs::SectionWalk S = ffs::WalkSections(File.data() + Info.HeaderSize, size_t(Info.DataSize()));
    ASSERT_FALSE(S.Malformed);
    Sections = S.Sections;
  }

  const uint8_t* SectionData(size_t I) const { return File.data() + Info.HeaderSize + Sections[I].DataOffset; }

  std::vector<uint8_t> File;
  ffs::FileInfo Info{};
  std::vector<ffs::SectionInfo> Sections;
};

TEST_P(DriverFfsTest, HeaderIsIntactWrittenAndNamed) {
  EXPECT_TRUE(GuidEquals(Info.Name, GetParam().FileGuid));
  EXPECT_EQ(Info.Type, EFI_FV_FILETYPE_DRIVER);
  EXPECT_EQ(Info.Size, File.size());
  EXPECT_EQ(Info.HeaderSize, sizeof(EFI_FFS_FILE_HEADER));
  EXPECT_EQ(FfsHeaderSum(File.data(), Info.HeaderSize), 0);
  EXPECT_TRUE(Info.DataChecksumOk);
  // Construction, header valid and data valid: a completely written file.
  EXPECT_EQ(File[offsetof(EFI_FFS_FILE_HEADER, State)], FfsFileStateWritten);
  EXPECT_TRUE(Info.Live());
}

TEST_P(DriverFfsTest, SectionsAreDependencyImageNameAndRawSections) {
  ASSERT_EQ(Sections.size(), 3u + GetParam().RawSections);
  EXPECT_EQ(Sections[0].Type, EFI_SECTION_DXE_DEPEX);
  EXPECT_EQ(Sections[1].Type, EFI_SECTION_PE32);
  EXPECT_EQ(Sections[2].Type, EFI_SECTION_USER_INTERFACE);
  for (size_t I = 3; I < Sections.size(); ++I) EXPECT_EQ(Sections[I].Type, EFI_SECTION_RAW);
}

TEST_P(DriverFfsTest, ImageSectionIsTheBuiltDriverImage) {
  ASSERT_GE(Sections.size(), 3u);
  auto Image = ReadAll(EfiDir + GetParam().Name + ".efi");
  ASSERT_TRUE(Image.has_value());
  ASSERT_EQ(Sections[1].DataSize, Image->size());
  EXPECT_EQ(std::memcmp(SectionData(1), Image->data(), Image->size()), 0);

  const uint8_t* Pe = SectionData(1);
  ASSERT_EQ(std::memcmp(Pe, "MZ", 2), 0);
  uint32_t PeOffset;
  std::memcpy(&PeOffset, Pe + 0x3C, 4);
  ASSERT_LT(PeOffset + 24 + 70, Sections[1].DataSize);
  EXPECT_EQ(std::memcmp(Pe + PeOffset, "PE\0\0", 4), 0);
  uint16_t Machine, Magic, Subsystem;
  std::memcpy(&Machine, Pe + PeOffset + 4, 2);
  std::memcpy(&Magic, Pe + PeOffset + 24, 2);
  std::memcpy(&Subsystem, Pe + PeOffset + 24 + 68, 2);
  EXPECT_EQ(Machine, 0x8664);
  EXPECT_EQ(Magic, 0x20B);   // PE32+
  EXPECT_EQ(Subsystem, 11);  // boot-service driver
}

TEST_P(DriverFfsTest, NameSectionHoldsTheDriverName) {
  ASSERT_GE(Sections.size(), 3u);
  std::string Name = GetParam().Name;
  std::vector<uint8_t> Expected;
  for (char C : Name) Expected.insert(Expected.end(), {uint8_t(C), 0});
  Expected.insert(Expected.end(), {0, 0});
  ASSERT_EQ(Sections[2].DataSize, Expected.size());
  EXPECT_EQ(std::memcmp(SectionData(2), Expected.data(), Expected.size()), 0);
}

TEST_P(DriverFfsTest, DispatchedExactlyWhenItsProtocolsAreInstalled) {
  ASSERT_FALSE(Sections.empty());
  for (const DepexCase& C : CasesOf(GetParam())) {
    SCOPED_TRACE(C.Name);
    std::optional<bool> Result = EvaluateDepex(SectionData(0), Sections[0].DataSize, C.Installed);
    ASSERT_TRUE(Result.has_value()) << "expression a dispatcher would reject";
    EXPECT_EQ(*Result, C.Dispatched);
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, DriverFfsTest, ::testing::ValuesIn(kDxeModules),
                         [](const ::testing::TestParamInfo<DxeModule>& I) { return std::string(I.param.Name); });

// fwsim and the test fixtures load each driver from the same module description
// as its FFS file: the same name, file GUID and dependency expression, in the
// lists of its part, in the order of the module list.
TEST(DriverImageTest, HostImagesMatchTheirModuleDescriptions) {
  size_t Next[3] = {};
  for (const DxeModule& M : kDxeModules) {
    SCOPED_TRACE(M.Name);
    const DxeDriverImage* Image = nullptr;
    if (M.Part == DxeModulePart::System) {
      ASSERT_LT(Next[0], kDxeDriverImageCount);
      Image = kDxeDriverImages[Next[0]++];
    } else if (M.Part == DxeModulePart::Core) {
      ASSERT_LT(Next[1], kCoreDriverImageCount);
      Image = kCoreDriverImages[Next[1]++];
    } else {
      ASSERT_LT(Next[2], kBoardDriverImageCount);
      Image = kBoardDriverImages[Next[2]++];
    }
    EXPECT_STREQ(Image->Name, M.Name) << "dispatch order";
    EXPECT_TRUE(GuidEquals(Image->FileGuid, M.FileGuid));
    ASSERT_EQ(Image->DepexCount, M.DepexCount);
    for (unsigned D = 0; D < M.DepexCount; ++D) EXPECT_TRUE(GuidEquals(Image->Depex[D], M.Depex[D]));
  }
  EXPECT_EQ(Next[0], kDxeDriverImageCount);
  EXPECT_EQ(Next[1], kCoreDriverImageCount);
  EXPECT_EQ(Next[2], kBoardDriverImageCount);
}

TEST(VbtFfsTest, RawFileHoldsExactlyTheTable) {
  auto File = ReadAll(FirmwareDir + "Vbt.ffs");
  auto Table = ReadAll(FirmwareDir + "Vbt.bin");
  if (!File || !Table) GTEST_SKIP() << "no PE32+ images in this build";
  ffs::VolumeWalk Walk = ffs::WalkVolume(*File, false);
  ASSERT_FALSE(Walk.Corrupt);
  ASSERT_EQ(Walk.Files.size(), 1u);
  const ffs::FileInfo& F = Walk.Files[0];
  constexpr EFI_GUID VbtFile = {0x878AC2CC, 0x5343, 0x46F2, {0xB5, 0x63, 0x51, 0xF8, 0x9D, 0xAF, 0x56, 0xBA}};
  EXPECT_TRUE(GuidEquals(F.Name, VbtFile));
  EXPECT_EQ(F.Type, EFI_FV_FILETYPE_RAW);
  EXPECT_TRUE(F.Live());
  ASSERT_EQ(F.DataSize(), Table->size());
  EXPECT_EQ(std::memcmp(File->data() + F.HeaderSize, Table->data(), Table->size()), 0);
  EXPECT_EQ(std::memcmp(Table->data(), "$VBT", 4), 0);
  uint8_t Sum = 0;
  for (uint8_t B : *Table) Sum = uint8_t(Sum + B);
  EXPECT_EQ(Sum, 0);
}

// A dispatcher that read the expressions wrongly would pass everything above;
// the evaluator itself must refuse what a core refuses.
TEST(DepexEvaluatorTest, RejectsMalformedExpressions) {
  const std::vector<std::vector<uint8_t>> Bad = {
      {},                  // no END
      {0x08},              // END on an empty stack
      {0x06, 0x06, 0x08},  // two results
      {0x06, 0x03, 0x08},  // AND with one operand
      {0x01, 0x08},        // AFTER is not a protocol dependency
      {0x02, 0x00, 0x08},  // truncated GUID
  };
  for (size_t I = 0; I < Bad.size(); ++I) {
    SCOPED_TRACE("expression " + std::to_string(I));
    EXPECT_FALSE(EvaluateDepex(Bad[I].data(), Bad[I].size(), {}).has_value());
  }
}

}  // namespace
