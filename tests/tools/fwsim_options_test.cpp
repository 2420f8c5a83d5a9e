// fwsim --set, --html and diff: what-ifs without an edited profile, the page
// and its files, and differences between reports by name. The first run of
// each command is the built tool's; the tables of bad arguments run fwsim's
// command line in the test's process.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/tools/fwsim_run.h"
#include "tools/fwsim/report_diff.h"
#include "sim/profile/set_option.h"

namespace {

using fwsim_test::CaseDir;
using fwsim_test::CliRun;
using fwsim_test::Fwsim;
using fwsim_test::FwsimInProcess;
using fwsim_test::LeftoverTemporaries;
using fwsim_test::Slurp;
namespace fs = std::filesystem;
using sim::Json;

// The tests work at two levels: some call ApplySetOption and DiffReports directly on small JSON
// documents, the others run whole fwsim commands and look at exit status, output and files. An
// option's value is followed from its key path into the profile, then through a boot into the
// report, and two reports are at last compared with each other. The tables of bad arguments for
// the commands share one pattern: exit status 2 and a single line of error text, and for a refused
// boot also nothing on standard output and no report.
TEST(SetOption, KeyPathsReachWhatTheProfileMessagesName) {
  const Json Base = Json::parse(R"({"cpu": {"cpuid": {"0x4.3": [1, 2, 3, 4]}, "threads": 8},
                                    "pci": {"0:31.0": {"0x40": "0x401"}},
                                    "policy": {"PmCtdpSettings": {"Level": [{"TarRatio": 1}]}, "TurboRatioLimits": [1, 2]}})");
  struct Case {
    const char* Argument;
    const char* Pointer;  // where the value lands
    Json Value;
    const char* KeyPath;
  };
  // Names with a dot that Base already holds, 0x4.3 and 0:31.0, are written bare; 0:2.0, which it
  // lacks, is quoted, and KeyPath comes back without the quotes. Level[0] and Level.1 are two
  // spellings of an index, both reported with brackets. Level has one element, so index 1 adds a
  // second. Text that is not JSON, such as 0x500 or a what-if, lands as a string, and missing
  // objects such as flash and bmc are created on the way.
  const Case Cases[] = {
      {"cpu.threads=4", "/cpu/threads", 4, "cpu.threads"},
      {"cpu.cpuid.0x4.3=[5,6,7,8]", "/cpu/cpuid/0x4.3", Json({5, 6, 7, 8}), "cpu.cpuid.0x4.3"},
      {"pci.0:31.0.0x40=0x500", "/pci/0:31.0/0x40", "0x500", "pci.0:31.0.0x40"},
      {"pci.\"0:2.0\".0x10=16", "/pci/0:2.0/0x10", 16, "pci.0:2.0.0x10"},
      {"policy.PmCtdpSettings.Level[0].TarRatio=20", "/policy/PmCtdpSettings/Level/0/TarRatio", 20,
       "policy.PmCtdpSettings.Level[0].TarRatio"},
      {"policy.PmCtdpSettings.Level.1.TarRatio=9", "/policy/PmCtdpSettings/Level/1/TarRatio", 9,
       "policy.PmCtdpSettings.Level[1].TarRatio"},
      {"policy.TurboRatioLimits[1]=40", "/policy/TurboRatioLimits/1", 40, "policy.TurboRatioLimits[1]"},
      {"flash.power_cut_after=100", "/flash/power_cut_after", 100, "flash.power_cut_after"},
      {"description=a what-if", "/description", "a what-if", "description"},
      {"bmc.present=false", "/bmc/present", false, "bmc.present"},
      {"cmos={\"0x51\": 1}", "/cmos/0x51", 1, "cmos"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Argument);
    // ApplySetOption changes the document in place, so each row starts from a fresh copy and
    // cannot see an earlier row's value.
    Json Data = Base;
    sim::SetOption O = sim::ApplySetOption(Data, C.Argument);
    // at() throws when the pointer leads nowhere, where operator[] would quietly create a null
    // there.
    EXPECT_EQ(Data.at(Json::json_pointer(C.Pointer)), C.Value);
    EXPECT_EQ(O.KeyPath, C.KeyPath);
    // cpu.threads serves as the probe for side effects: it stays 8 in every row but the one that
    // sets it to 4.
    EXPECT_EQ(Data["cpu"]["threads"], std::string(C.Argument) == "cpu.threads=4" ? 4 : 8) << "nothing else changed";
  }
  // A path cannot go on below a number, and a list takes an index, not a name. Index 3 on two
  // elements would leave a gap, unlike Level.1 above, which lands directly after the last element.
  const std::pair<const char*, const char*> Errors[] = {
      {"cpu.threads", "expected KEY=VALUE"},
      {"=1", "empty name"},
      {"cpu..threads=1", "empty name"},
      {"cpu.threads.x=1", "cpu.threads is a number, not an object"},
      {"policy.TurboRatioLimits.x=1", "policy.TurboRatioLimits is a list"},
      {"policy.TurboRatioLimits[3]=1", "has 2 elements; index 3 is past its end"},
      {"cpu[0]=1", "cpu is an object, not a list"},
      {"pci.\"0:2.0=1", "unclosed quote"},
  };
  for (auto& [Argument, Message] : Errors) {
    SCOPED_TRACE(Argument);
    Json Data = Base;
    // Only SetOptionError counts as a refusal. A normal return is recorded as a failure, and an
    // exception of another type leaves the loop and fails the test.
    try {
      sim::ApplySetOption(Data, Argument);
      ADD_FAILURE() << "accepted";
    } catch (const sim::SetOptionError& E) {
      EXPECT_NE(std::string(E.what()).find(Message), std::string::npos) << E.what();
    }
  }
}

TEST(FwsimSet, OverridesReachTheBootAndBadOnesGetTheProfileMessage) {
  fs::path Dir = CaseDir("set");
  fs::path Report = Dir / "r.json";
  // This command passes through a shell, so the list is in single quotes: bare square brackets are
  // a file name pattern there.
  CliRun R =
      Fwsim("--set policy.PmPowerLimitSettings.PowerLimit1=45 --set 'policy.TurboRatioLimits=[36,36,35,34]' --json " +
            Report.string());
  ASSERT_EQ(R.Exit, 0) << R.Err;
  Json J = Json::parse(Slurp(Report));
  // Read from the report's account of the boot, not from the profile, so the test fails if an
  // override is accepted but never reaches the driver's settings.
  EXPECT_EQ(J["boots"][0]["coretune"]["power_limits"]["PL1"]["watts"], 45.0);
  EXPECT_EQ(J["boots"][0]["coretune"]["pstates"]["turbo_ratio_limits"]["final"], Json({36, 36, 35, 34}));

  // Two kinds of refusal. In the first five rows the value can be placed in the document and the
  // profile's own checks refuse the result, as with 70000, which is above the 65535 that 16 bits
  // hold; the full messages end in "(from --set ...)". In the last row the path itself cannot be
  // followed, so the message opens with the option.
  const std::pair<const char*, const char*> Bad[] = {
      {"policy.PmPowerLimitSettings.PowerLimit9=1",
       "desktop-306c3 (built-in): policy.PmPowerLimitSettings.PowerLimit9: unknown key (from --set "
       "policy.PmPowerLimitSettings.PowerLimit9=1)"},
      {"policy.PmPowerLimitSettings.PowerLimit1=abc", "PowerLimit1: \"abc\" is not a number"},
      {"policy.PmPowerLimitSettings.PowerLimit1=70000", "PowerLimit1: does not fit in 16 bits"},
      {"cpu.msrs.0x1234=1", "cpu.msrs.0x1234: the board does not model this MSR (from --set cpu.msrs.0x1234=1)"},
      {"nonsense.key=1", "nonsense: unknown key (from --set nonsense.key=1)"},
      {"cpu.threads.x=1", "--set cpu.threads.x=1: cpu.threads is a number, not an object"},
  };
  for (auto& [Argument, Message] : Bad) {
    SCOPED_TRACE(Argument);
    // The good run above wrote this file; unless it is removed, the check that a refused run
    // leaves no report would find the old one.
    fs::remove(Report);
    CliRun B = FwsimInProcess({"--set", Argument, "--json", Report.string()});
    EXPECT_EQ(B.Exit, 2);
    EXPECT_NE(B.Err.find(Message), std::string::npos) << B.Err;
    EXPECT_EQ(std::count(B.Err.begin(), B.Err.end(), '\n'), 1) << B.Err;
    EXPECT_TRUE(B.Out.empty());
    EXPECT_FALSE(fs::exists(Report));
  }
}

TEST(FwsimHtml, PageAndTablesAreWrittenTogetherOrNotAtAll) {
  fs::path Dir = CaseDir("html");
  CliRun R = Fwsim("--board ultrabook-306d4 --html " + (Dir / "u.html").string());
  ASSERT_EQ(R.Exit, 0) << R.Err;
  std::string Page = Slurp(Dir / "u.html");
  EXPECT_EQ(Page.find("<script"), std::string::npos) << "no scripts";
  // Only links that start with http are ruled out, not href as such, because the page links to its
  // own table files by relative name.
  for (const char* Fetch : {"src=", "href=\"http", "url(", "@import", "<link"})
    EXPECT_EQ(Page.find(Fetch), std::string::npos) << "nothing fetched: " << Fetch;
  // The tables take the page's name without its extension as their prefix, u for u.html, and lie
  // beside it, so a link is the bare file name. Both ends are checked: the link in the page and
  // the file on disk.
  for (const char* Table : {"u-boot1-SSDT-Cpu0Ist.aml", "u-boot1-SSDT-CtdpB.aml", "u-boot1-FACP.aml"}) {
    EXPECT_NE(Page.find(std::string("href=\"") + Table + "\""), std::string::npos) << Table;
    EXPECT_TRUE(fs::exists(Dir / Table)) << Table;
  }
  EXPECT_EQ(Slurp(Dir / "u-boot1-SSDT-Cpu0Ist.aml").substr(0, 4), "SSDT");
  EXPECT_EQ(LeftoverTemporaries(Dir), 0) << "the staging directory is gone";

  // The first path lies in a directory that does not exist, the second is itself a directory.
  const std::pair<std::string, const char*> Bad[] = {
      {(Dir / "missing" / "p.html").string(), "No such file or directory"},
      {Dir.string(), "is a directory"},
  };
  for (auto& [Path, Message] : Bad) {
    SCOPED_TRACE(Path);
    // A report is asked for as well, so that its absence afterwards shows the run stopped before
    // writing anything else.
    CliRun B = FwsimInProcess({"--html", Path, "--json", (Dir / "r.json").string()});
    EXPECT_EQ(B.Exit, 2);
    EXPECT_NE(B.Err.find("cannot write the page"), std::string::npos) << B.Err;
    EXPECT_NE(B.Err.find(Message), std::string::npos) << B.Err;
    EXPECT_EQ(std::count(B.Err.begin(), B.Err.end(), '\n'), 1) << B.Err;
    EXPECT_TRUE(B.Out.empty()) << "refused before the boot";
    EXPECT_FALSE(fs::exists(Dir / "r.json"));
  }
  // Checked again because a refused page must not leave its staging directory behind either.
  EXPECT_EQ(LeftoverTemporaries(Dir), 0);
}

// The run's own files: written by the boots a run asks for, and by no later
// run in the same process; a place they cannot be written is refused before
// the boot, as the page's is.
TEST(FwsimFiles, EachRunWritesItsOwnFilesOrRefusesBeforeTheBoot) {
  fs::path Dir = CaseDir("files");
  // A directory that does not exist counts as 0, since directory_iterator would throw on it.
  auto Count = [](const fs::path& D) {
    return fs::exists(D) ? std::distance(fs::directory_iterator(D), fs::directory_iterator()) : 0;
  };
  CliRun First = FwsimInProcess({"--board", "desktop-306c3-backup", "--boots", "3", "--acpi-out",
                                 (Dir / "aml").string(), "--flash-out", (Dir / "flash.bin").string()});
  ASSERT_EQ(First.Exit, 0) << First.Err;
  for (const char* File : {"flash.bin", "flash.bin.boot1", "flash.bin.boot3", "aml/boot3-FACP.aml"})
    EXPECT_TRUE(fs::exists(Dir / File)) << File;
  const auto Tables = Count(Dir / "aml");
  // With the first run's image gone, a flash.bin found later can only have come from the second
  // run.
  fs::remove(Dir / "flash.bin");
  // None of --boots, --acpi-out and --flash-out is given here. A boot count kept from the first
  // run would make three boots, where this board by itself stops after two.
  CliRun Second = FwsimInProcess({"--board", "desktop-306c3-backup", "--json", (Dir / "r.json").string()});
  ASSERT_EQ(Second.Exit, 0) << Second.Err;
  EXPECT_EQ(Json::parse(Slurp(Dir / "r.json"))["boots"].size(), 2u) << "until no reset, not three boots";
  EXPECT_FALSE(fs::exists(Dir / "flash.bin")) << "no flash image asked for";
  EXPECT_EQ(Count(Dir / "aml"), Tables) << "no tables asked for";

  std::ofstream(Dir / "plain") << "a file";
  // The three ways a place can be unusable: a missing parent, a directory where a file should go,
  // and a path that runs through the plain file written above. The message must carry the system's
  // own reason for each.
  const std::pair<std::vector<std::string>, std::string> Bad[] = {
      {{"--flash-out", (Dir / "missing" / "f.bin").string()}, "f.bin: No such file or directory"},
      {{"--flash-out", Dir.string()}, ": is a directory"},
      {{"--acpi-out", (Dir / "plain" / "aml").string()}, "aml: Not a directory"},
  };
  for (auto& [Arguments, Message] : Bad) {
    SCOPED_TRACE(Arguments[1]);
    std::vector<std::string> Words = Arguments;
    // The rows are const, so the report option is added to a copy; Arguments[1] stays the path
    // that the message has to name.
    Words.insert(Words.end(), {"--json", (Dir / "bad.json").string()});
    CliRun B = FwsimInProcess(Words);
    EXPECT_EQ(B.Exit, 2);
    EXPECT_NE(B.Err.find("fwsim: cannot write " + Arguments[1]), std::string::npos) << B.Err;
    EXPECT_NE(B.Err.find(Message), std::string::npos) << B.Err;
    EXPECT_EQ(std::count(B.Err.begin(), B.Err.end(), '\n'), 1) << B.Err;
    EXPECT_TRUE(B.Out.empty()) << "refused before the boot";
    EXPECT_FALSE(fs::exists(Dir / "bad.json"));
  }
}

TEST(ReportDiff, ListsMatchByNameAndNvsFieldsByTheirNames) {
  Json A = Json::parse(R"({"board": "b", "boots": [{"drivers": [{"name": "CoreTuneDxe", "entry_status": "0x0"}],
      "faults": [], "cpus": [{"msrs": {"0x199": "0x2200"}}, {"msrs": {}}],
      "acpi_tables": [{"signature": "FACP", "oem_table_id": "X", "length": 244},
                      {"signature": "SSDT", "oem_table_id": "Cpu0Ist", "length": 683}],
      "coretune": {"PmNvsArea": "00000000000000000000000000", "locks": {"MSR_POWER_CTL.23": true}}}]})");
  Json B = A;
  // Equal reports give no lines, so every line found below comes from one of the edits that
  // follow.
  EXPECT_TRUE(fwsim::DiffReports(A, B).empty());
  // Processor 1 has no MSRs in A, so the old side of this change reads "(not written)" instead of
  // a number.
  B["boots"][0]["cpus"][1]["msrs"]["0x199"] = "0x1800";
  // Putting the DSDT in front moves every other table up by one. Matched by position, all of them
  // would differ; matched by signature and OEM table ID, the FACP gives no line at all. The SSDT
  // is now at index 2, which is why the next edit uses that index.
  B["boots"][0]["acpi_tables"].insert(B["boots"][0]["acpi_tables"].begin(),
                                      Json{{"signature", "DSDT"}, {"oem_table_id", "D"}, {"length", 36}});
  B["boots"][0]["acpi_tables"][2]["length"] = 700;
  // Two hex digits stand for one byte, so the low digit of byte N is at 2 * N + 1. Byte 12 is the
  // highest of a little-endian 32-bit field, so 02 there reads as 0x2000000.
  std::string Nvs(26, '0');  // the first 13 bytes of the area
  Nvs[2 * 1 + 1] = '1';      // byte 1: PmFeatureFlags bit 0
  Nvs[2 * 12 + 1] = '2';     // byte 12: the top byte of CpuSignature
  B["boots"][0]["coretune"]["PmNvsArea"] = Nvs;
  B["boots"][0]["coretune"]["locks"]["MSR_POWER_CTL.23"] = false;
  std::vector<std::string> Lines = fwsim::DiffReports(A, B);
  const std::vector<std::string> Expected = {
      "boot 1: cpu 1 MSR 0x199: (not written) -> 0x1800",
      "boot 1: acpi_tables[SSDT Cpu0Ist].length: 683 -> 700",
      "boot 1: acpi_tables[DSDT D]: only in the second report",
      "boot 1: coretune.PmNvsArea.PmFeatureFlags: 0x0 -> 0x1",
      "boot 1: coretune.PmNvsArea.CpuSignature: 0x0 -> 0x2000000",
      "boot 1: coretune.locks.MSR_POWER_CTL.23: true -> false",
  };
  // The order is compared too: the processor's line comes first, and the table found only in B
  // comes after the changed one although it stands before it in the list.
  EXPECT_EQ(Lines, Expected);
}

// Each change said once: an MSR changed alike on several processors is one
// line, its write in the log is not repeated, and list items that changed
// alike are one line; a write whose change is not the end value's is kept.
TEST(ReportDiff, EachChangeOnce) {
  Json A = Json::parse(R"({"board": "b", "boots": [{"drivers": [], "faults": [], "cpus": [],
      "coretune": {"locks": {"MSR_PKG_CST_CONFIG_CONTROL.15": [true, true, true, true]}}}]})");
  // Each of the four processors logs 0x199 twice, first 0x1000 and then 0x2200, which is also its
  // end value, and 0xE2 once.
  for (int T = 0; T < 4; ++T)
    A["boots"][0]["cpus"].push_back(Json::parse(R"({"msrs": {"0xE2": "0x8404", "0x199": "0x2200"},
        "msr_writes": [{"index": "0x199", "value": "0x1000"}, {"index": "0xE2", "value": "0x8404"},
                       {"index": "0x199", "value": "0x2200"}]})"));
  Json B = A;
  for (int T = 0; T < 4; ++T) {
    // The end value and its logged write change together on all four processors: eight edits that
    // must come out as the single line for cpus 0-3.
    B["boots"][0]["cpus"][T]["msrs"]["0xE2"] = "0x0404";
    B["boots"][0]["cpus"][T]["msr_writes"][1]["value"] = "0x0404";
  }
  // The end value of 0x199 is still 0x2200, so no MSR line can stand for this change and the write
  // needs a line of its own.
  B["boots"][0]["cpus"][2]["msr_writes"][0]["value"] = "0x1100";  // an earlier write only
  // Element 0 keeps its value and elements 1 to 3 change alike, so they share one line with the
  // index range [1-3].
  B["boots"][0]["coretune"]["locks"]["MSR_PKG_CST_CONFIG_CONTROL.15"] = {true, false, false, false};
  const std::vector<std::string> Expected = {
      "boot 1: cpus 0-3 MSR 0xE2: 0x8404 -> 0x0404",
      "boot 1: cpu 2.msr_writes[0].value: 0x1000 -> 0x1100",
      "boot 1: coretune.locks.MSR_PKG_CST_CONFIG_CONTROL.15[1-3]: true -> false",
  };
  EXPECT_EQ(fwsim::DiffReports(A, B), Expected);
}

TEST(ReportDiff, ExitStatusAndReportsThatAreNotOurs) {
  fs::path Dir = CaseDir("diff");
  // Asserted, as is the next run, because the comparisons below need both reports on disk.
  ASSERT_EQ(Fwsim("--board mobile-40651 --json " + (Dir / "a.json").string()).Exit, 0);
  const std::string Locked = (Dir / "b.json").string();
  ASSERT_EQ(FwsimInProcess({"--board", "mobile-40651", "--set", "policy.LockSettings=0", "--json", Locked}).Exit, 0);
  CliRun Same = Fwsim("diff " + (Dir / "a.json").string() + " " + (Dir / "a.json").string());
  EXPECT_EQ(Same.Exit, 0);
  EXPECT_EQ(Same.Out, "no differences\n");
  // Status 1 means that the reports differ and 2 that they could not be compared, so a script can
  // tell the two apart.
  CliRun Differ = FwsimInProcess({"diff", (Dir / "a.json").string(), (Dir / "b.json").string()});
  EXPECT_EQ(Differ.Exit, 1);
  // 0x100000 is bit 20 alone, the bit that the lock's line names as MSR_FLEX_RATIO.20: the
  // register's value and the request to lock it change together.
  EXPECT_NE(Differ.Out.find("boot 1: cpu 0 MSR 0x194: 0x100000 -> 0x0\n"), std::string::npos) << Differ.Out;
  EXPECT_NE(Differ.Out.find("boot 1: coretune.locks_requested.MSR_FLEX_RATIO.20: true -> false\n"), std::string::npos);

  std::ofstream(Dir / "list.json") << "[1, 2]";
  std::ofstream(Dir / "other.json") << R"({"board": "x", "boots": [{"cpus": []}]})";
  std::ofstream(Dir / "broken.json") << R"({"board": )";
  // other.json is valid JSON with a board and a boot, and fails only on what the boot lacks;
  // absent.json is never created.
  const std::pair<std::string, const char*> Bad[] = {
      {"list.json", "list.json: not an fwsim report (not a JSON object)"},
      {"other.json", "other.json: not an fwsim report (a boot without \"drivers\" and \"faults\")"},
      {"broken.json", "broken.json: not an fwsim report (not valid JSON)"},
      {"absent.json", "absent.json: cannot be read"},
  };
  for (auto& [File, Message] : Bad) {
    SCOPED_TRACE(File);
    // The first report is a good one, so the message has to come from the second and name that
    // file.
    CliRun R = FwsimInProcess({"diff", (Dir / "a.json").string(), (Dir / File).string()});
    EXPECT_EQ(R.Exit, 2);
    EXPECT_NE(R.Err.find(Message), std::string::npos) << R.Err;
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1);
  }
  // One report alone leaves nothing to compare with, and counts as an error rather than as no
  // differences.
  EXPECT_EQ(FwsimInProcess({"diff", (Dir / "a.json").string()}).Exit, 2);
}

}  // namespace
