// fwsim on the shipped images against fwsim on the host build: every built-in
// board, and boards generated from fixed seeds (random register files and
// policies within the profile's ranges), give the same report (registers per
// processor in write order, NVS area, ACPI tables, boot script, variables), the
// same installed tables byte for byte and the same flash. And a bad image
// directory ends fwsim before any boot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "sim/board/board.h"
#include "sim/profile/profile.h"
#include "sim/image_runner/driver_images.h"
#include "tests/emulated/synthetic_image.h"
#include "tests/tools/fwsim_run.h"

namespace emulated_test {
namespace {

namespace fs = std::filesystem;
using fwsim_test::Slurp;

const std::string kImages = std::string(FW_BINARY_DIR) + "/efi";

// Each run writes the 16 MiB flash once or more: in memory where the machine has a tmpfs.
fs::path ScratchDir(const std::string& Name) {
  if (!fs::is_directory("/dev/shm")) return fwsim_test::CaseDir(Name);
  fs::path Dir = fs::path("/dev/shm") / ("fwsim_emulated_" + Name + "_" + std::to_string(getpid()));
  fs::remove_all(Dir);
  fs::create_directories(Dir);
  return Dir;
}

// Everything one fwsim run wrote, by file name (the report, the tables, the flash).
struct Outputs {
  int Exit = -1;
  std::map<std::string, std::string> Files;
};

Outputs RunOnce(const std::string& ImagesDir, const std::vector<std::string>& Arguments, const fs::path& Dir) {
  fs::remove_all(Dir);
  fs::create_directories(Dir / "acpi");
  sim::UseShippedImages(ImagesDir);
  std::vector<std::string> Words = {"fwsim"};
  Words.insert(Words.end(), Arguments.begin(), Arguments.end());
  for (const std::string& Extra : std::initializer_list<std::string>{"--json", (Dir / "report.json").string(), "--acpi-out", (Dir / "acpi").string(),
                            "--flash-out", (Dir / "flash.bin").string()})
    Words.push_back(Extra);
  std::vector<char*> Argv;
  for (std::string& W : Words) Argv.push_back(W.data());
  std::FILE* Null = std::fopen("/dev/null", "w");
  Outputs O;
  O.Exit = fwsim::RunFwsim(int(Argv.size()), Argv.data(), Null, Null);
  std::fclose(Null);
  sim::UseShippedImages("");
  for (const auto& E : fs::recursive_directory_iterator(Dir))
    if (E.is_regular_file()) O.Files[fs::relative(E.path(), Dir).string()] = Slurp(E.path());
  return O;
}

void ExpectSameOutputs(const std::vector<std::string>& Arguments, const std::string& What) {
  SCOPED_TRACE(What);
  fs::path Base = ScratchDir("differential");
  Outputs Host = RunOnce("", Arguments, Base / "host");
  Outputs Shipped = RunOnce(kImages, Arguments, Base / "images");
  EXPECT_EQ(Host.Exit, Shipped.Exit);
  ASSERT_TRUE(Host.Files.count("report.json"));
  EXPECT_EQ(Host.Files.size(), Shipped.Files.size());
  for (auto& [Name, Bytes] : Host.Files) {
    auto It = Shipped.Files.find(Name);
    if (It == Shipped.Files.end()) {
      ADD_FAILURE() << Name << " written by the host build only";
      continue;
    }
    if (Bytes == It->second) continue;
    // The report says where they part; a binary file only that they do. The
    // command lines name the two runs' own output places.
    if (Name == "report.json") {
      sim::Json H = sim::Json::parse(Bytes), I = sim::Json::parse(It->second);
      for (sim::Json* Report : {&H, &I})
        if (Report->contains("provenance")) (*Report)["provenance"].erase("command_line");
      if (H != I) ADD_FAILURE() << "report differs:\n" << sim::Json::diff(H, I).dump(1).substr(0, 4000);
    } else {
      ADD_FAILURE() << Name << " differs";
    }
  }
  fs::remove_all(Base);
}

TEST(FwsimOnImages, EveryBuiltInBoardReportsAsTheHostBuild) {
  for (const std::string& Board : sim::BuiltInProfileNames())
    for (const char* Boots : {"1", "3"}) ExpectSameOutputs({"--board", Board, "--boots", Boots}, Board + " " + Boots);
}

// ---- Generated boards -----------------------------------------------------------------------

class Dice {
 public:
  explicit Dice(uint64_t Seed) : G(Seed) {}
  uint64_t Below(uint64_t N) { return G() % N; }
  bool Chance(unsigned Percent) { return Below(100) < Percent; }
  std::string Hex(uint64_t V) { return sim::Hex(V); }

 private:
  std::mt19937_64 G;
};

// A board of one of the five classes with a random policy and processor registers, some
// with an injected fault, some with a backup request (the mirror, with stuck bits or a
// power cut now and then).
sim::Json GeneratedBoard(uint64_t Seed) {
  Dice D(Seed);
  static const char* const kBases[] = {"desktop-306c3", "ultrabook-306d4", "mobile-40651", "desktop-40661",
                                       "desktop-40671"};
  sim::Json B;
  bool Mirror = Seed % 8 == 0;  // every eighth board mirrors, so that a short run has some
  B["name"] = "generated-" + std::to_string(Seed);
  B["extends"] = Mirror ? "desktop-306c3-backup" : kBases[D.Below(5)];
  sim::Json& P = B["policy"];
  P["PmFunctionEnables"] = {{"Flags", D.Hex(D.Below(1ull << 32))}, {"Flags2", D.Below(256)}};
  P["PmPowerLimitSettings"] = {
      {"PowerLimit1", D.Below(200)},     {"PowerLimit1Time", D.Below(160)}, {"PowerLimit2", D.Below(250)},
      {"PowerLimitLock", D.Below(2)},    {"CtdpBootLevel", D.Below(4)},     {"CtdpLock", D.Below(2)},
      {"CtdpAcpiTable", D.Below(2)},     {"PowerLimit3", D.Below(250)},     {"PowerLimit3Time", D.Below(100)},
      {"PowerLimit3DutyCycle", D.Below(128)}, {"PowerLimit3Lock", D.Below(2)}};
  sim::Json Levels = sim::Json::array();
  for (uint64_t L = D.Below(4); L > 0; --L)
    Levels.push_back({{"PowerLimit1", D.Below(200)},
                      {"PowerLimit2", D.Below(250)},
                      {"PowerLimit1Time", D.Below(64)},
                      {"TarRatio", D.Below(40)},
                      {"CtdpControl", D.Below(3)}});
  P["PmCtdpSettings"] = {
      {"Mode", D.Below(3)}, {"LevelCount", D.Below(4)}, {"BootLevel", D.Below(4)}, {"Level", Levels}};
  P["PmThermalSettings"] = {{"Flags", D.Below(65536)}};
  P["TurboRatioLimits"] = {D.Below(64), D.Below(64), D.Below(64), D.Below(64)};
  P["LockSettings"] = D.Below(256);
  P["PackageCStateLimit"] = D.Below(8);
  P["Command09Mode"] = D.Below(4);
  P["Mailbox27Setting"] = D.Below(256);
  P["AdjustSign"] = D.Below(2);
  P["AdjustMagnitude"] = D.Below(32);
  // MSR_PLATFORM_INFO: max non-turbo ratio 15:8, programmable ratio and TDP limits 28 and
  // 29, Config TDP levels 34:33, minimum ratio 47:40.
  uint64_t PlatformInfo = (D.Below(30) + 10) << 8 | D.Below(2) << 28 | D.Below(2) << 29 | D.Below(3) << 33 |
                          (D.Below(8) + 4) << 40;
  uint64_t TurboLimits = 0;
  for (unsigned Core = 0; Core < 4; ++Core) TurboLimits |= (D.Below(24) + 24) << (8 * Core);
  B["cpu"]["msrs"] = {{"0xCE", D.Hex(PlatformInfo)},
                      {"0x1AD", D.Hex(TurboLimits)},
                      {"0x606", D.Hex(0xA0E00 | D.Below(16))},
                      {"0x614", D.Hex(D.Below(0x400) | D.Below(0x400) << 16)}};
  B["pcu_mailbox"] = {{"busy_polls", D.Below(3)}};
  if (D.Chance(15)) B["faults"] = {{"fail_allocation", D.Below(30) + 1}};
  if (Mirror) {
    B["variables"]["UpdateBackupBIOSImage"] = {
        {"guid", "D6AAEF94-C251-42E4-B9EC-26F0EA45EDA8"}, {"attributes", 7}, {"data", "0" + std::to_string(D.Below(3))}};
    if (D.Chance(40))
      B["flash"]["stuck_bits"] = {
          {{"address", D.Hex(0xE20000 + D.Below(0xE0000))}, {"mask", D.Below(255) + 1}, {"failures", D.Below(3)}}};
    if (D.Chance(30)) B["flash"]["power_cut_after"] = D.Below(400) + 1;
    if (D.Chance(30)) B["flash"]["bios_control"] = "0x22";
  }
  return B;
}

TEST(GeneratedBoards, ReportAsTheHostBuild) {
  // A few dozen in the normal pass; FW_DIFFERENTIAL_BOARDS=300 for the long run.
  const char* Count = std::getenv("FW_DIFFERENTIAL_BOARDS");
  uint64_t Boards = Count != nullptr ? std::strtoull(Count, nullptr, 10) : 24;
  fs::path Dir = fwsim_test::CaseDir("generated");
  for (uint64_t Seed = 1; Seed <= Boards; ++Seed) {
    fs::path Profile = Dir / ("board-" + std::to_string(Seed) + ".json");
    std::ofstream(Profile) << GeneratedBoard(Seed).dump(1);
    ExpectSameOutputs({"--board", Profile.string()}, "seed " + std::to_string(Seed) + ": " + Profile.string());
    if (::testing::Test::HasFailure()) break;  // the first board that parts is the one to look at
  }
  if (!::testing::Test::HasFailure()) fs::remove_all(Dir);
}

// ---- A fault inside an image ----------------------------------------------------------------

// Where the entry point's first byte lies in the file.
size_t EntryFileOffset(const std::string& B) {
  auto Read = [&](size_t At, size_t Size) {
    uint32_t V = 0;
    std::memcpy(&V, B.data() + At, Size);
    return V;
  };
  uint32_t Pe = Read(0x3C, 4), Optional = Pe + 24, Entry = Read(Optional + 16, 4);
  uint32_t Sections = Optional + Read(Pe + 20, 2);
  for (uint32_t I = 0; I < Read(Pe + 6, 2); ++I) {
    uint32_t Header = Sections + 40 * I, Rva = Read(Header + 12, 4);
    if (Entry >= Rva && Entry < Rva + Read(Header + 8, 4)) return Read(Header + 20, 4) + Entry - Rva;
  }
  ADD_FAILURE() << "entry point outside every section";
  return 0;
}

TEST(FwsimOnImages, AFaultInOneImageEndsThatDriverAndTheBootGoesOn) {
  fs::path Dir = fwsim_test::CaseDir("faulting_image");
  for (const auto& E : fs::directory_iterator(kImages))
    if (E.path().extension() == ".efi" || E.path().extension() == ".map") fs::copy(E.path(), Dir / E.path().filename());
  std::string B = Slurp(Dir / "VideoTableDxe.efi");
  size_t Entry = EntryFileOffset(B);
  B[Entry] = char(0x0F), B[Entry + 1] = char(0x0B);  // ud2
  std::ofstream(Dir / "VideoTableDxe.efi", std::ios::binary) << B;

  fwsim_test::CliRun R = fwsim_test::Fwsim("--images " + Dir.string() + " --board desktop-306c3");
  EXPECT_EQ(R.Exit, 1) << R.Err;
  EXPECT_NE(R.Out.find("CoreTuneDxe: entry point returned 0x0"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("FlashMirrorDxe: entry point returned 0x0"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("VideoTableDxe: entry point returned 0x8000000000000015"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("VideoTableDxe: invalid instruction at VideoTableDxe+0x"), std::string::npos) << R.Out;
  // The other drivers' work is all there: CoreTuneDxe's tables are installed.
  EXPECT_NE(R.Out.find("SSDT CpuSsdt"), std::string::npos) << R.Out;
  fs::remove_all(Dir);
}

// ---- Bad images -------------------------------------------------------------------------------

TEST(FwsimOnImages, ABadImageDirectoryEndsTheRunBeforeAnyBoot) {
  struct Case {
    const char* Name;
    void (*Spoil)(const fs::path& Dir);
    std::string File, Problem;
  };
  const Case Cases[] = {
      {"no images", [](const fs::path& Dir) { fs::remove(Dir / "CoreTuneDxe.efi"); }, "CoreTuneDxe.efi",
       "cannot be read"},
      {"32-bit image",
       [](const fs::path& Dir) {
         std::string B = Slurp(Dir / "FlashMirrorDxe.efi");
         uint32_t Machine;  // the shipped image's own header offset, not the synthetic one's
         std::memcpy(&Machine, B.data() + 0x3C, 4);
         Machine += 4;
         B[Machine] = 0x4C, B[Machine + 1] = 0x01;
         std::ofstream(Dir / "FlashMirrorDxe.efi", std::ios::binary) << B;
       },
       "FlashMirrorDxe.efi", "not an x86-64 image (machine 0x14C)"},
      {"imports",
       [](const fs::path& Dir) {
         std::vector<uint8_t> B = SyntheticImage({0xC3});
         Put<uint32_t>(B, kImportDirectory + 4, 40);
         std::ofstream(Dir / "VideoTableDxe.efi", std::ios::binary).write(reinterpret_cast<char*>(B.data()), B.size());
       },
       "VideoTableDxe.efi", "has imports"},
      {"no link map", [](const fs::path& Dir) { fs::remove(Dir / "CoreTuneDxe.map"); }, "CoreTuneDxe.map",
       "missing or empty"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    fs::path Dir = fwsim_test::CaseDir("bad_images");
    for (const auto& E : fs::directory_iterator(kImages))
      if (E.path().extension() == ".efi" || E.path().extension() == ".map") fs::copy(E.path(), Dir / E.path().filename());
    C.Spoil(Dir);
    fwsim_test::CliRun R = fwsim_test::Fwsim("--images " + Dir.string() + " --board desktop-306c3");
    EXPECT_EQ(R.Exit, 2);
    EXPECT_EQ(R.Out, "") << "nothing runs";
    std::string Named = "fwsim: " + (Dir / C.File).string() + ": ";
    EXPECT_EQ(R.Err.rfind(Named, 0), 0u) << R.Err;
    EXPECT_NE(R.Err.find(C.Problem), std::string::npos) << R.Err;
    EXPECT_EQ(R.Err.find('\n'), R.Err.size() - 1) << "one line: " << R.Err;
    fs::remove_all(Dir);
  }
}

}  // namespace
}  // namespace emulated_test
