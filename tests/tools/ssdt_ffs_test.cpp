// The processor SSDT file as ffstool writes it, parsed back the way the
// firmware volume reads it; and the tool's header forms a volume must accept.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "interfaces/framework/firmware_volume.h"
#include "sim/platform/ffs.h"

namespace {

namespace ffs = sim::ffs;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kSsdtFile = {0xC38FB0E2, 0x0C43, 0x49C9, {0xB5, 0x44, 0x9B, 0x17, 0xAA, 0x4D, 0xCB, 0xA3}};
// Names in the order of the file's sections, which are checked by position. Each name is also the
// stem of the .aml file its section is compared with, so a table added to the firmware file needs
// an entry here at the same position.
const char* const kTables[] = {"CpuSsdt", "Cpu0Ist", "Cpu0Cst", "ApIst", "ApCst", "Cpu0Tst", "ApTst", "Zentrill", "CtdpB"};

Bytes ReadAll(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  // A missing file gives zero bytes instead of an exception from file_size, so callers see an
  // empty vector and have to check for it.
  Bytes All(fs::exists(Path) ? fs::file_size(Path) : 0);
  In.read(reinterpret_cast<char*>(All.data()), std::streamsize(All.size()));
  return All;
}

const fs::path Build(FW_BINARY_DIR);

TEST(SsdtFfsTest, FileHoldsTheNineCompiledTablesAsRawSections) {
  Bytes File = ReadAll(Build / "firmware" / "CoreTuneSsdt.ffs");
  ASSERT_FALSE(File.empty());
  // The second argument is the erase polarity: false takes State as stored, true takes it as
  // inverted.
  ffs::VolumeWalk Walk = ffs::WalkVolume(File, false);
  ASSERT_FALSE(Walk.Corrupt);
  ASSERT_EQ(Walk.Files.size(), 1u);
  const ffs::FileInfo& F = Walk.Files[0];
  EXPECT_TRUE(GuidEquals(F.Name, kSsdtFile));
  EXPECT_EQ(F.Type, EFI_FV_FILETYPE_FREEFORM);
  EXPECT_EQ(F.Size, File.size());
  EXPECT_EQ(FfsHeaderSum(File.data(), F.HeaderSize), 0);
  EXPECT_EQ(File[offsetof(EFI_FFS_FILE_HEADER, State)], FfsFileStateWritten);
  EXPECT_TRUE(F.Live());
  EXPECT_TRUE(F.DataChecksumOk);

  ffs::SectionWalk S = ffs::WalkSections(File.data() + F.HeaderSize, size_t(F.DataSize()));
  ASSERT_FALSE(S.Malformed);
  // Has to stop the test on a mismatch, because the loop uses the section index to index kTables.
  ASSERT_EQ(S.Sections.size(), std::size(kTables));
  for (size_t I = 0; I < S.Sections.size(); ++I) {
    SCOPED_TRACE(kTables[I]);
    EXPECT_EQ(S.Sections[I].Type, EFI_SECTION_RAW);
    // DataOffset is counted from the first section and points past a 4-byte section header. A
    // 37-byte first table would have DataOffset 4 and end at 41; the next header then starts at 44
    // and its data at 48, and (48 - 4) % 4 is 0.
    EXPECT_EQ((S.Sections[I].DataOffset - 4) % 4, 0u) << "section headers start on 4-byte boundaries";
    Bytes Table = ReadAll(Build / "coretune" / "acpi" / (std::string(kTables[I]) + ".aml"));
    ASSERT_EQ(S.Sections[I].DataSize, Table.size());
    EXPECT_EQ(std::memcmp(File.data() + F.HeaderSize + S.Sections[I].DataOffset, Table.data(), Table.size()), 0);
  }
}

class FfsToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name in the path gives each test of this fixture its own directory, so a file
    // written by one cannot satisfy a check in another.
    Dir = fs::temp_directory_path() / ("ffstool-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                       "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(Dir);
  }
  void TearDown() override { fs::remove_all(Dir); }

  // Runs ffstool through the shell with its output discarded. The result is the raw status from
  // std::system, not an exit code, so compare it only with 0. The shell splits Args at spaces, so
  // no single argument may contain one.
  int Tool(const std::string& Args) {
    return std::system(((Build / "tools" / "ffstool").string() + " " + Args + " > /dev/null 2>&1").c_str());
  }
  fs::path Write(const std::string& Name, const Bytes& Data) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool is given its path.
    std::ofstream(Dir / Name, std::ios::binary).write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
    return Dir / Name;
  }

  fs::path Dir;
};

TEST_F(FfsToolTest, ErasePolarityOneStoresTheStateInverted) {
  fs::path In = Write("in.bin", Bytes(37, 0x5A));
  fs::path Out = Dir / "out.ffs";
  ASSERT_EQ(Tool("-o " + Out.string() + " --guid {C38FB0E2-0C43-49C9-B544-9B17AA4DCBA3} --erase-polarity 1 --raw " +
                 In.string()),
            0);
  Bytes File = ReadAll(Out);
  ASSERT_GE(File.size(), sizeof(EFI_FFS_FILE_HEADER));
  // The ~ operator works on a wider integer; the cast cuts the result back to the one byte that is
  // stored.
  EXPECT_EQ(File[offsetof(EFI_FFS_FILE_HEADER, State)], uint8_t(~FfsFileStateWritten));
  ffs::VolumeWalk Walk = ffs::WalkVolume(File, true);
  ASSERT_EQ(Walk.Files.size(), 1u);
  EXPECT_TRUE(Walk.Files[0].Live());
}

TEST_F(FfsToolTest, ContentBeyondSixteenMegabytesUsesTheExtendedHeaders) {
  // 0x1000000 is one more than 0xFFFFFF, the largest value a 24-bit size field holds, so neither
  // the section nor the file around it fits the short header form.
  Bytes Big(0x1000000, 0xC3);
  fs::path In = Write("big.bin", Big);
  fs::path Out = Dir / "big.ffs";
  ASSERT_EQ(Tool("-o " + Out.string() + " --guid {C38FB0E2-0C43-49C9-B544-9B17AA4DCBA3} --checksum --raw " + In.string()), 0);
  Bytes File = ReadAll(Out);
  ffs::VolumeWalk Walk = ffs::WalkVolume(File, false);
  ASSERT_EQ(Walk.Files.size(), 1u);
  const ffs::FileInfo* F = &Walk.Files[0];
  EXPECT_EQ(F->HeaderSize, sizeof(EFI_FFS_FILE_HEADER2));
  EXPECT_EQ(F->Size, File.size());
  EXPECT_TRUE(F->DataChecksumOk);
  ffs::SectionWalk S = ffs::WalkSections(File.data() + F->HeaderSize, size_t(F->DataSize()));
  ASSERT_FALSE(S.Malformed);
  ASSERT_EQ(S.Sections.size(), 1u);
  // The only section starts at offset 0 of the file data, so its data offset is exactly the size
  // of the extended section header.
  EXPECT_EQ(S.Sections[0].DataOffset, sizeof(EFI_COMMON_SECTION_HEADER2));
  EXPECT_EQ(S.Sections[0].DataSize, Big.size());
}

// --dump names the file and section types and decodes what a reader checks
// first: the dependency expression, opcode by opcode, and the UI name.
TEST_F(FfsToolTest, DumpDecodesDependenciesSectionTypesAndNames) {
  const std::string Guid = "{C38FB0E2-0C43-49C9-B544-9B17AA4DCBA3}";
  fs::path Pe = Write("image.bin", Bytes(40, 0x4D));
  Bytes Cut = {0x02, 0x88, 0xE2, 0x79};                  // PUSH with its GUID cut short
  Bytes After = {0x06, 0x08, 0x00};                      // TRUE END, then a stray byte
  Bytes Unknown = {0x06, 0x0C, 0x08};                    // an opcode no dispatcher knows
  struct Case {
    std::string Name, Args;
    std::vector<std::string> Lines;  // each one a line of the dump, in order
  };
  // Offsets in the first case: the file header takes 0x18 bytes. The dependency expression is two
  // PUSHes of 1 + 16 bytes plus AND and END, 36 bytes; with its 4-byte section header it ends at
  // 0x40. The 40-byte image and its header take 0x2C, which puts the name section at 0x6C.
  // "CoreTuneDxe" is 11 characters and a terminator in UTF-16, 24 bytes.
  const Case Cases[] = {
      {"a driver", "--type driver --depex-protocol {1279E288-24CD-47E9-96BA-D7A38C17BD64} --depex-protocol "
                   "{912A2913-42A8-45B0-822F-A94D1EAE9965} --pe32 " + Pe.string() + " --ui CoreTuneDxe",
       {"file " + Guid + " type 0x07 (DRIVER) attributes 0x00",
        "  section type 0x13 (DXE_DEPEX) at 0x18 data 36 bytes: PUSH {1279E288-24CD-47E9-96BA-D7A38C17BD64} PUSH "
        "{912A2913-42A8-45B0-822F-A94D1EAE9965} AND END",
        "  section type 0x10 (PE32) at 0x40 data 40 bytes",
        "  section type 0x15 (USER_INTERFACE) at 0x6C data 24 bytes: \"CoreTuneDxe\""}},
      {"always dispatched", "--type driver --depex-true --pe32 " + Pe.string(),
       {" type 0x07 (DRIVER) ", "(DXE_DEPEX) at 0x18 data 2 bytes: TRUE END"}},
      {"a raw file", "--type raw --data " + Pe.string(), {" type 0x01 (RAW) ", "  raw data 40 bytes"}},
      {"a GUID cut short", "--section 0x13 " + Write("cut.bin", Cut).string(), {"(DXE_DEPEX)", ": PUSH <GUID cut short>"}},
      {"bytes after END", "--section 0x13 " + Write("after.bin", After).string(),
       {": TRUE END <1 byte(s) after END>"}},
      {"an unknown opcode", "--section 0x13 " + Write("unknown.bin", Unknown).string(),
       {": TRUE <unknown opcode 0x0C at byte 1>"}},
      {"a type without a name", "--section 0x42 " + Pe.string(), {"  section type 0x42 at 0x18 data 40 bytes\n"}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    fs::path Out = Dir / "dump.ffs";
    ASSERT_EQ(Tool("-o " + Out.string() + " --guid " + Guid + " " + C.Args), 0);
    std::string Dump;
    {
      // Tool discards the output, so the dump is read through a pipe instead. It is read to the
      // end before pclose, which gives the tool's status.
      std::FILE* P = popen(((Build / "tools" / "ffstool").string() + " --dump " + Out.string()).c_str(), "r");
      ASSERT_NE(P, nullptr);
      char Chunk[512];
      while (size_t N = std::fread(Chunk, 1, sizeof Chunk, P)) Dump.append(Chunk, N);
      EXPECT_EQ(pclose(P), 0) << Dump;
    }
    // Each search starts after the previous match, so the texts must appear in the given order; a
    // text may be just part of a line. A miss leaves From alone, so the remaining texts are still
    // checked from the last match.
    size_t From = 0;
    for (const std::string& Line : C.Lines) {
      size_t At = Dump.find(Line, From);
      EXPECT_NE(At, std::string::npos) << Line << "\n" << Dump;
      if (At != std::string::npos) From = At + Line.size();
    }
  }
}

TEST_F(FfsToolTest, MalformedCommandLinesWriteNothing) {
  fs::path In = Write("in.bin", Bytes(8, 1));
  fs::path Out = Dir / "out.ffs";
  // In order: no output path, no GUID, a GUID without braces and cut to its first field, no
  // content, and an input file that does not exist.
  for (const std::string& Args : {"--guid {C38FB0E2-0C43-49C9-B544-9B17AA4DCBA3} --raw " + In.string(),
                                  "-o " + Out.string() + " --raw " + In.string(),
                                  "-o " + Out.string() + " --guid C38FB0E2 --raw " + In.string(),
                                  "-o " + Out.string() + " --guid {C38FB0E2-0C43-49C9-B544-9B17AA4DCBA3}",
                                  "-o " + Out.string() + " --guid {C38FB0E2-0C43-49C9-B544-9B17AA4DCBA3} --raw " +
                                      (Dir / "missing.bin").string()}) {
    SCOPED_TRACE(Args);
    EXPECT_NE(Tool(Args), 0);
    EXPECT_FALSE(fs::exists(Out));
  }
}

}  // namespace
