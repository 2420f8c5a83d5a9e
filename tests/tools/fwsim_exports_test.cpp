// What fwsim writes for other tools: the run-time SSDTs and the NVS area next to
// the installed tables (loaded together by acpiexec, as an OS would), and the
// flash layout beside the image (flashrom's "START:END NAME" lines).
#include <gtest/gtest.h>

#include <regex>

#include "tests/common/acpi_tools.h"
#include "tests/tools/fwsim_run.h"
#include "tools/fwsim/report.h"

namespace {

using fwsim_test::CaseDir;
using fwsim_test::CliRun;
using fwsim_test::FwsimInProcess;
using fwsim_test::Slurp;
namespace fs = std::filesystem;
using sim::Json;

// Each test runs fwsim once in a directory of its own, reads the JSON report back and holds the
// written files to what the report says of them. The first test gathers the installed and run-time
// tables into one list, checks the run-time ones' headers and checksums, and hands the list to
// acpiexec, whose log must show the report's values. The second turns the layout's lines into
// ranges and compares the image's bytes through them.
uint32_t Le32(const std::string& B, size_t At) {
  // Each char goes through uint8_t first: where char is signed, a byte such as 0xC3 would
  // otherwise widen to 0xFFFFFFC3 and spoil the higher bytes. The bytes 24 01 00 00 give 0x124.
  // The caller must have four bytes from At.
  return uint32_t(uint8_t(B[At])) | uint32_t(uint8_t(B[At + 1])) << 8 | uint32_t(uint8_t(B[At + 2])) << 16 |
         uint32_t(uint8_t(B[At + 3])) << 24;
}

TEST(FwsimExports, RunTimeTablesAndNvsAreaBesideTheInstalledTables) {
  fs::path Dir = CaseDir("exports_acpi");
  CliRun R = FwsimInProcess({"--board", "desktop-306c3", "--acpi-out", (Dir / "aml").string(), "--json",
                             (Dir / "r.json").string()});
  ASSERT_EQ(R.Exit, 0) << R.Err;
  const Json Boot = Json::parse(Slurp(Dir / "r.json"))["boots"][0];
  std::vector<std::string> Tables = {(Dir / "aml" / "boot1-DSDT.aml").string()};
  for (const Json& T : Boot["acpi_tables"])
    if (T["signature"] == "SSDT" && T["aml_file"].is_string()) Tables.push_back((Dir / "aml" / T["aml_file"].get<std::string>()).string());
  // The package's first entry, Cpu0Ist, is installed at boot; the OS loads the others.
  ASSERT_EQ(Boot["ssdt_package"].size(), 4u);
  for (const Json& E : Boot["ssdt_package"]) {
    std::string Name = E["table"];
    if (Name == "Cpu0Ist") continue;
    SCOPED_TRACE(Name);
    fs::path File = Dir / "aml" / ("boot1-runtime-SSDT-" + Name + ".aml");
    std::string Bytes = Slurp(File);
    // A file of the wrong length ends the test here, before the header fields are read at fixed
    // offsets.
    ASSERT_EQ(Bytes.size(), E["length"].get<size_t>());
    EXPECT_EQ(Bytes.substr(0, 4), "SSDT");
    EXPECT_EQ(Le32(Bytes, 4), Bytes.size()) << "the header's length is the file's";
    EXPECT_EQ(Bytes.substr(16, Name.size()), Name) << "its OEM table ID names it";
    // An ACPI table's bytes, its checksum byte included, add up to 0 modulo 256; the uint8_t sum
    // wraps to do the modulo.
    uint8_t Sum = 0;
    for (char C : Bytes) Sum = uint8_t(Sum + uint8_t(C));
    EXPECT_EQ(Sum, 0) << "checksum";
    Tables.push_back(File.string());
  }
  EXPECT_EQ(Slurp(Dir / "aml" / "boot1-PNVS.bin").size(), Boot["pnvs"]["length"].get<size_t>());
  // Counted before the -fi option joins the list, since acpiexec's count of loaded tables does not
  // include that file.
  const size_t TableCount = Tables.size();
  // The NVS area goes in as acpiexec's initialization file: its fields read as the driver left them.
  Tables.insert(Tables.begin(), "-fi " + (Dir / "aml" / "boot1-PNVS.init").string());
  std::string Log = acpitools::Acpiexec("evaluate \\_PR.PMFF; evaluate \\_PR.CPUS; evaluate \\_PR.T0P1", Tables, Dir);
  // ACPICA's exception names begin with AE_, so one anywhere in the log means that a load or an
  // evaluation went wrong.
  EXPECT_EQ(Log.find("AE_"), std::string::npos) << Log;
  EXPECT_NE(Log.find(std::to_string(TableCount) + " ACPI AML tables successfully acquired and loaded"),
            std::string::npos)
      << Log;
  const Json& C = Boot["coretune"];
  // Writes the report's hex text as acpiexec prints an integer, in 16 upper-case digits: "0x306c3"
  // becomes "[Integer] = 00000000000306C3".
  auto Integer = [](const std::string& Hex) {
    char Text[40];
    std::snprintf(Text, sizeof Text, "[Integer] = %016llX", std::stoull(Hex, nullptr, 16));
    return std::string(Text);
  };
  const size_t Pmff = Log.find("Evaluation of \\_PR.PMFF returned"), Cpus = Log.find("Evaluation of \\_PR.CPUS returned");
  ASSERT_NE(Pmff, std::string::npos) << Log;
  ASSERT_NE(Cpus, std::string::npos) << Log;
  // The expected value must stand where the first [Integer] after this evaluation's line does, so
  // the same value in a later result does not count.
  EXPECT_EQ(Log.find(Integer(C["PmFeatureFlags"]["value"]), Pmff), Log.find("[Integer]", Pmff)) << Log;
  EXPECT_EQ(Log.find(Integer(C["CpuSignature"]), Cpus), Log.find("[Integer]", Cpus)) << Log;
}

TEST(FwsimExports, FlashLayoutNamesEachRegionWhereTheImageHoldsIt) {
  fs::path Dir = CaseDir("exports_layout");
  CliRun R = FwsimInProcess({"--board", "desktop-306c3-backup", "--flash-out", (Dir / "flash.bin").string(), "--json",
                             (Dir / "r.json").string()});
  ASSERT_EQ(R.Exit, 0) << R.Err;
  const Json M = Json::parse(Slurp(Dir / "r.json"))["boots"].back()["flashmirror"];
  // The layout holds offsets into the image and the report holds addresses, so Base is added to an
  // offset before the two are compared.
  const uint64_t Base = std::stoull(M["part"]["window_base"].get<std::string>(), nullptr, 16);
  const std::string Image = Slurp(Dir / "flash.bin");
  std::string Layout = Slurp(Dir / "flash.bin.layout");
  std::regex Line("([0-9a-f]{8}):([0-9a-f]{8}) region([0-9])-(primary|backup)\n");
  std::vector<std::pair<uint64_t, uint64_t>> Ranges;
  for (std::sregex_iterator It(Layout.begin(), Layout.end(), Line), End; It != End; ++It) {
    const std::smatch& L = *It;
    // END is the range's last byte, not one past it: 00010000:0001ffff is 0x10000 bytes, hence the
    // + 1 in each size.
    uint64_t Start = std::stoull(L[1], nullptr, 16), Last = std::stoull(L[2], nullptr, 16);
    const Json& Region = M["regions"][std::stoul(L[3])];
    EXPECT_EQ(Start + Base, std::stoull(Region[L[4] == "primary" ? "source" : "destination"].get<std::string>(), nullptr, 16));
    EXPECT_EQ(Last - Start + 1, std::stoull(Region["size"].get<std::string>(), nullptr, 16));
    ASSERT_LT(Last, Image.size());
    Ranges.push_back({Start, Last - Start + 1});
  }
  // Four regions, each a primary line followed directly by its backup. The loops below rely on
  // that order: Ranges[I] is a primary, Ranges[I + 1] its backup and I / 2 the region. A line the
  // pattern does not match is skipped above and shows up here as a short count.
  ASSERT_EQ(Ranges.size(), 8u) << Layout;
  // The mirror verified every region: each backup range of the image holds its
  // primary's bytes, but for the marker bytes the mirror writes into a backup.
  std::string Marked = Image;
  // Each marker inside a backup is replaced by the primary's byte at the same distance from the
  // start: with a primary at 0x1000 and a backup at 0x2000, a marker at 0x2010 takes the byte at
  // 0x1010.
  for (auto It = M["markers"].begin(); It != M["markers"].end(); ++It) {
    uint64_t At = std::stoull(It.key(), nullptr, 16);
    ASSERT_LT(At, Marked.size());
    for (size_t I = 0; I < Ranges.size(); I += 2)
      if (At >= Ranges[I + 1].first && At < Ranges[I + 1].first + Ranges[I + 1].second)
        Marked[At] = Image[Ranges[I].first + (At - Ranges[I + 1].first)];
  }
  for (size_t I = 0; I < Ranges.size(); I += 2) {
    SCOPED_TRACE(I / 2);
    EXPECT_EQ(M["regions"][I / 2]["status"], "verified");
    EXPECT_TRUE(Marked.compare(Ranges[I].first, Ranges[I].second, Marked, Ranges[I + 1].first, Ranges[I + 1].second) == 0);
  }
}

}  // namespace
