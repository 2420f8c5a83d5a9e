// The verdict at the top of every boot, the exit status a pipeline gates on,
// the statuses read from what the platform saw, the overrides explained and
// the flash protection as a posture checker sees it.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/tools/fwsim_run.h"
#include "tools/fwsim/boot.h"

namespace {

using fwsim_test::CaseDir;
using fwsim_test::CliRun;
using fwsim_test::FwsimInProcess;
using fwsim_test::Slurp;
namespace fs = std::filesystem;
using sim::Json;

fwsim::RunResult Boots(const std::string& ProfileJson, const fwsim::RunOptions& Options = {}) {
  return fwsim::RunBoard(sim::ParseProfile(ProfileJson, "test-board.json"), Options);
}

const Json* Item(const Json& Verdict, const std::string& Name) {
  for (const Json& I : Verdict["items"])
    if (I["item"] == Name) return &I;
  return nullptr;
}

// A backup request that asks for the mirror in this very boot.
const char* kMirrorNow = R"("extends": "desktop-306c3-backup", "variables": {"UpdateBackupBIOSImage":
    {"guid": "D6AAEF94-C251-42E4-B9EC-26F0EA45EDA8", "attributes": 7, "data": "02"}}, "cmos": {"0x51": "0x02"})";

// Each verdict item, passing and failing, from a board that shows it; the
// boot looked at is the last one.
TEST(Verdict, EachItemFromTheBoardThatShowsIt) {
  struct Case {
    const char* Name;
    std::string Profile;
    const char* Item;
    const char* Outcome;
    bool Ok;
    const char* Detail;  // part of the detail
    int Boots = 0;       // 0: as many as the board's resets ask for
  };
  const std::string Now = kMirrorNow;
  const Case Cases[] = {
      {"a clean boot", R"({"extends": "desktop-306c3"})", "CoreTuneDxe", "configured", true, "every step"},
      {"no policy published", R"({"extends": "desktop-306c3", "faults": {"absent_protocols":
          ["1279E288-24CD-47E9-96BA-D7A38C17BD64"]}})",
       "CoreTuneDxe", "not-dispatched", false, "needs PmPolicyProtocol"},
      {"the SSDT step failed", R"({"extends": "desktop-306c3", "faults": {"fail_allocation": 6}})", "CoreTuneDxe",
       "step-failed", false, "SSDTs were not installed"},
      {"no request", R"({"extends": "desktop-306c3"})", "mirror", "not-requested", true, "no backup request"},
      {"a request for after a reset", R"({"extends": "desktop-306c3-backup"})", "mirror", "verified", true, "four"},
      {"a bit that will not program", "{" + Now + R"(, "flash": {"stuck_bits": [{"address": "0xE00010", "mask": "0x01"}]}})",
       "mirror", "failed", false, "region 1 verify-failed at 0xFFE00000"},
      {"a power cut", "{" + Now + R"(, "flash": {"power_cut_after": 300}})", "mirror", "interrupted", false, "region 0", 1},
      {"the video table", R"({"extends": "desktop-306c3"})", "VideoTableDxe", "handed-over", true, "70 bytes"},
      {"no system-agent policy", R"({"extends": "desktop-306c3", "faults": {"absent_protocols":
          ["912A2913-42A8-45B0-822F-A94D1EAE9965"]}})",
       "VideoTableDxe", "not-dispatched", false, "needs SystemAgentPolicyProtocol"},
      {"locks as asked", R"({"extends": "desktop-306c3"})", "locks", "as-asked", true, "every lock bit"},
      {"MSR_FLEX_RATIO locked before, the policy asking for none",
       R"({"extends": "desktop-306c3", "cpu": {"msrs": {"0x194": "0x100000"}}, "policy": {"LockSettings": 0}})",
       "locks", "differing", false, "MSR_FLEX_RATIO.20 asked clear, ended set"},
      {"no write", R"({"extends": "desktop-306c3"})", "write_path", "not-opened", true, ""},
      {"the mirror's write path", R"({"extends": "desktop-306c3-backup"})", "write_path", "closed-again", true, ""},
      {"no fault", R"({"extends": "desktop-306c3"})", "faults", "none", true, ""},
      {"the S3 replay", R"({"extends": "desktop-306c3"})", "s3_replay", "ok", true, "as before sleep"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    fwsim::RunResult R = Boots(C.Profile, {C.Boots, "", ""});
    const Json& Verdict = R.Report["boots"].back()["verdict"];
    const Json* I = Item(Verdict, C.Item);
    ASSERT_NE(I, nullptr) << Verdict.dump();
    EXPECT_EQ((*I)["outcome"], C.Outcome) << I->dump();
    EXPECT_EQ((*I)["ok"], C.Ok);
    EXPECT_NE((*I)["detail"].get<std::string>().find(C.Detail), std::string::npos) << I->dump();
    bool AllOk = std::all_of(Verdict["items"].begin(), Verdict["items"].end(), [](const Json& X) { return X["ok"] == true; });
    EXPECT_EQ(Verdict["ok"], AllOk);
    EXPECT_EQ(R.VerdictOk, std::all_of(R.Report["boots"].begin(), R.Report["boots"].end(),
                                       [](const Json& B) { return B["verdict"]["ok"] == true; }));
  }
}

// A driver left out names what it lacked; the verdict carries it.
TEST(Verdict, NotDispatchedNamesTheMissingProtocol) {
  fwsim::RunResult R = Boots(R"({"extends": "desktop-306c3", "faults": {"fail_allocation": 1}})");
  const Json& Boot = R.Report["boots"][0];
  ASSERT_EQ(Boot["drivers"][0]["dispatched"], false) << Boot["drivers"].dump();
  EXPECT_EQ(Boot["drivers"][0]["not_dispatched_because"], "needs PmPolicyProtocol, which the board does not publish");
  const Json* I = Item(Boot["verdict"], "CoreTuneDxe");
  ASSERT_NE(I, nullptr);
  EXPECT_EQ((*I)["outcome"], "not-dispatched");
  EXPECT_NE(R.Text.find("verdict: FAILED: CoreTuneDxe not-dispatched (needs PmPolicyProtocol"), std::string::npos);
}

// The verdict line heads each boot's text, before the drivers' lines.
TEST(Verdict, SummaryLineHeadsEveryBoot) {
  fwsim::RunResult R = Boots(R"({"extends": "desktop-306c3-backup"})");
  ASSERT_EQ(R.Report["boots"].size(), 2u);
  for (const char* Boot : {"\nboot 1\n  verdict: OK", "\nboot 2\n  verdict: OK"})
    EXPECT_NE(R.Text.find(Boot), std::string::npos) << R.Text.substr(0, 400);
  EXPECT_EQ(R.Report["verdict"]["ok"], true);
  EXPECT_GE(R.Report["verdict"]["warnings"].get<unsigned>(), 2u) << "the mirror's side effects";
}

// The exit status: 0 clean, 2 bad input, 3 a failed item under --strict only
// (1, a fault the board saw, has no profile that provokes it in these drivers).
TEST(ExitStatus, TableOfRuns) {
  fs::path Dir = CaseDir("exit");
  std::ofstream(Dir / "stuck.json") << "{" << kMirrorNow
                                    << R"(, "flash": {"stuck_bits": [{"address": "0xE00010", "mask": "0x01"}]}})";
  struct Case {
    std::vector<std::string> Args;
    int Exit;
  };
  const Case Cases[] = {
      {{}, 0},
      {{"--strict"}, 0},
      {{"--board", (Dir / "stuck.json").string()}, 0},
      {{"--board", (Dir / "stuck.json").string(), "--strict"}, 3},
      {{"--board", "no-such-board"}, 2},
      {{"--boots", "0"}, 2},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(fwsim_test::ShellWords(C.Args));
    CliRun R = FwsimInProcess(C.Args);
    EXPECT_EQ(R.Exit, C.Exit) << R.Err;
  }
}

// Every output's place is checked before the boot: one message naming the path
// and the reason, exit status 2, nothing written (no directory made either).
TEST(OutputsFirst, EachRefusedBeforeTheBoot) {
  fs::path Dir = CaseDir("outputs_first");
  std::ofstream(Dir / "plain") << "a file";
  const std::pair<std::vector<std::string>, std::string> Rows[] = {
      {{"--json", Dir.string()}, "cannot write " + Dir.string() + ": is a directory"},
      {{"--json", (Dir / "missing" / "r.json").string()}, "r.json: No such file or directory"},
      {{"--acpi-out", (Dir / "plain").string()}, "plain: Not a directory"},
      {{"--acpi-out", (Dir / "typo" / "aml").string()}, "aml: No such file or directory"},
      {{"--flash-out", (Dir / "missing" / "f.bin").string()}, "f.bin: No such file or directory"},
      {{"--board", "desktop-4067"}, "no board named desktop-4067 (and no such file); did you mean desktop-40671? "
                                   "Built-in boards: desktop-306c3-backup, desktop-306c3,"},
  };
  for (auto& [Args, Message] : Rows) {
    SCOPED_TRACE(fwsim_test::ShellWords(Args));
    CliRun R = FwsimInProcess(Args);
    EXPECT_EQ(R.Exit, 2);
    EXPECT_NE(R.Err.find(Message), std::string::npos) << R.Err;
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
    EXPECT_TRUE(R.Out.empty()) << "refused before the boot";
  }
  EXPECT_FALSE(fs::exists(Dir / "typo")) << "a mistyped path makes no tree";
  EXPECT_EQ(fwsim_test::LeftoverTemporaries(Dir), 0);
}

// Provenance in the report and the text; a what-if says it is one.
TEST(Provenance, CommandSetsProfileAndVersion) {
  fs::path Dir = CaseDir("provenance");
  CliRun R = FwsimInProcess({"--board", "desktop-306c3", "--set", "policy.LockSettings=0", "--json", (Dir / "r.json").string()});
  ASSERT_EQ(R.Exit, 0) << R.Err;
  Json P = Json::parse(Slurp(Dir / "r.json"))["provenance"];
  EXPECT_EQ(P["sets"], Json({"policy.LockSettings=0"}));
  EXPECT_EQ(P["what_if"], true);
  EXPECT_EQ(P["profile"]["name"], "desktop-306c3");
  EXPECT_EQ(P["profile"]["sha256"].get<std::string>().size(), 64u);
  EXPECT_NE(P["command_line"].get<std::string>().find("--set policy.LockSettings=0"), std::string::npos);
  EXPECT_NE(R.Out.find("WHAT-IF: the board as changed by --set policy.LockSettings=0"), std::string::npos);
  CliRun V = FwsimInProcess({"--version"});
  EXPECT_EQ(V.Exit, 0);
  EXPECT_EQ(V.Out, "fwsim " + P["fwsim_version"].get<std::string>() + "\n");
  CliRun L = FwsimInProcess({"--list-boards"});
  EXPECT_NE(L.Out.find("desktop-40671\n    4-core, 8-thread 65 W part"), std::string::npos) << L.Out;
}

// Mirror statuses from what the platform observes, in the cases where reading
// the last command alone, or the backup's contents alone, was wrong.
TEST(TrueStatus, RegionStatusFromWhatThePlatformSaw) {
  const std::string Now = kMirrorNow;
  // The flash commands of a full mirror; the last one programs the last marker.
  fwsim::RunResult Full = Boots("{" + Now + "}");
  const unsigned LastCommand = Full.Report["boots"][0]["flashmirror"]["counts"]["flash_commands"];
  // A mirror stopped by the allocation of region 1's buffer: its commands end
  // with the status writes that close region 0, so one more opens region 1.
  fwsim::RunResult Region0 = Boots("{" + Now + R"(, "faults": {"fail_allocation": 26}})");
  const unsigned Region0Commands = Region0.Report["boots"][0]["flashmirror"]["counts"]["flash_commands"];
  ASSERT_EQ(Region0.Report["boots"][0]["failed_allocation"]["driver"], "FlashMirrorDxe");
  ASSERT_EQ(Region0.Report["boots"][0]["failed_allocation"]["size"], 65536);

  struct Case {
    const char* Name;
    std::string Extra;
    std::vector<std::string> Status;
  };
  const Case Cases[] = {
      {"power cut at the status write that opens region 1",
       R"(, "flash": {"power_cut_after": )" + std::to_string(Region0Commands + 1) + "}",
       {"verified", "interrupted", "not-reached", "not-reached"}},
      {"power cut at the last marker's program",
       R"(, "flash": {"power_cut_after": )" + std::to_string(LastCommand) + "}",
       {"verified", "verified", "verified", "interrupted"}},
      {"region 0's buffer not allocated", R"(, "faults": {"fail_allocation": 23})",
       {"allocation-failed", "skipped", "skipped", "skipped"}},
      {"region 1's buffer not allocated", R"(, "faults": {"fail_allocation": 26})",
       {"verified", "allocation-failed", "skipped", "skipped"}},
      // The regions are copied all the same; only the markers, posted through
      // that record, do not read back.
      {"the SPI request record not allocated", R"(, "faults": {"fail_allocation": 25})",
       {"marker-failed", "verified", "verified", "marker-failed"}},
      {"a CMOS request the driver cannot read (no CPU I/O protocol)",
       R"(, "variables": {}, "faults": {"absent_protocols": ["B0732526-38C8-4B40-8877-61C7B06AAC45"]})",
       {"not-requested", "not-requested", "not-requested", "not-requested"}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    fwsim::RunResult R = Boots("{" + Now + C.Extra + "}", {1, "", ""});
    const Json& Boot = R.Report["boots"][0];
    std::vector<std::string> Status;
    for (const Json& Region : Boot["flashmirror"]["regions"]) Status.push_back(Region["status"]);
    EXPECT_EQ(Status, C.Status);
    for (const Json& Region : Boot["flashmirror"]["regions"]) {
      if (Region["status"] == "interrupted" || Region["status"] == "unknown" || Region["status"] == "allocation-failed") {
        EXPECT_TRUE(Region.contains("why")) << Region.dump();
      }
    }
    if (Boot["flashmirror"]["power_cut"] == true) {
      EXPECT_EQ(Boot["faults"], Json::array()) << "the power took the buffers, nothing leaked";
      EXPECT_EQ(R.Text.find("reset requested"), std::string::npos);
    }
  }

  // Backups that already match are not "verified" by a boot that failed before writing them.
  fs::path Dir = CaseDir("true_status");
  fwsim::RunOptions Save{1, "", (Dir / "mirrored.bin").string()};
  Boots("{" + Now + "}", Save);
  fwsim::RunResult Again =
      Boots("{" + Now + R"(, "flash": {"image": ")" + (Dir / "mirrored.bin").string() +
            R"("}, "faults": {"fail_allocation": 26}})", {1, "", ""});
  std::vector<std::string> Status;
  for (const Json& Region : Again.Report["boots"][0]["flashmirror"]["regions"]) Status.push_back(Region["status"]);
  EXPECT_EQ(Status, (std::vector<std::string>{"verified", "allocation-failed", "skipped", "skipped"}));
}

// The probe names a table of the list, whatever number of Init calls it took:
// the driver walks the list again after a table whose maker is not the part's,
// so the table that stands is the part maker's, the list's first.
TEST(TrueStatus, ProbeTableIsAnEntryOfTheList) {
  for (unsigned Rejects : {0u, 3u, 7u, 8u, 10u, 17u}) {
    SCOPED_TRACE(Rejects);
    fwsim::RunResult R =
        Boots("{" + std::string(kMirrorNow) + R"(, "spi": {"init_rejects": )" + std::to_string(Rejects) + "}}",
              {1, "", ""});
    const Json& Probe = R.Report["boots"][0]["flashmirror"]["probe"];
    ASSERT_TRUE(Probe["accepted_table"].is_number()) << Probe.dump();
    EXPECT_EQ(Probe["accepted_table"], 0) << Probe.dump();
    EXPECT_EQ(Probe["part_accepted"], true);
    EXPECT_GT(Probe["init_calls"].get<unsigned>(), Rejects);
  }
}

// A policy value that did not take effect names the rule that won.
TEST(Overrides, TheRuleThatWonIsNamed) {
  struct Case {
    const char* Name;
    std::string Profile;
    const char* Field;
    const char* Rule;  // part of it
  };
  const Case Cases[] = {
      {"PL1 under Config TDP", R"({"extends": "desktop-40671", "policy": {"PmPowerLimitSettings": {"PowerLimit1": 45}}})",
       "policy.PmPowerLimitSettings.PowerLimit1", "Config TDP level 0 set 65 W"},
      {"turbo limits above the part's", R"({"extends": "desktop-40661"})", "policy.TurboRatioLimits",
       "above the part's own limits"},
      {"turbo limits out of order",
       R"({"extends": "desktop-306c3", "policy": {"TurboRatioLimits": [36, 37, 35, 34]}})",
       "policy.TurboRatioLimits", "the 1-core limit must be the highest"},
      {"turbo limits not programmable",
       R"({"extends": "desktop-306c3", "cpu": {"msrs": {"0xCE": "0x80020002200"}}})", "policy.TurboRatioLimits",
       "not programmable"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    fwsim::RunResult R = Boots(C.Profile);
    const Json& Boot = R.Report["boots"][0];
    const Json& Overrides = Boot["coretune"].value("overrides", Json::array());
    const Json* Found = nullptr;
    for (const Json& O : Overrides)
      if (O["field"] == C.Field && O["rule"].get<std::string>().find(C.Rule) != std::string::npos) Found = &O;
    ASSERT_NE(Found, nullptr) << Overrides.dump(1);
    bool Warned = false;
    for (const Json& W : Boot["verdict"]["warnings"]) Warned = Warned || W["text"] == (*Found)["text"];
    EXPECT_TRUE(Warned);
  }
  // Asked and taken: nothing to explain.
  fwsim::RunResult Taken = Boots(R"({"extends": "desktop-306c3", "policy": {"PmPowerLimitSettings": {"PowerLimit1": 45},
      "TurboRatioLimits": [36, 36, 35, 34]}})");
  EXPECT_FALSE(Taken.Report["boots"][0]["coretune"].contains("overrides"))
      << Taken.Report["boots"][0]["coretune"]["overrides"].dump(1);
}

// The flash protection before and after the mirror, the mirror's side effects
// as warnings, and a lockdown that refused every write is no open write path.
TEST(FlashPosture, BeforeAfterAndSideEffects) {
  fwsim::RunResult R = Boots(R"({"extends": "desktop-306c3-backup"})");
  const Json& M = R.Report["boots"][1]["flashmirror"];
  const Json& Posture = M["write_window"]["posture"];
  for (const char* Phase : {"before_mirror", "after_mirror"})
    for (const char* Bit : {"bios_write_enable", "bios_lock_enable", "smm_bios_write_protect", "configuration_lockdown",
                            "block_protect", "protected_ranges"})
      EXPECT_TRUE(Posture[Phase].contains(Bit)) << Phase << " " << Bit;
  EXPECT_EQ(Posture["good_practice"]["bios_lock_enable"], true);
  const Json& Pr1 = Posture["after_mirror"]["protected_ranges"][1];
  EXPECT_EQ(Pr1, Json::parse(R"({"register": "PR1", "value": "0x80000000", "write_protect": true,
      "read_protect": false, "base": "0x0", "limit": "0xFFF"})"));
  ASSERT_TRUE(M.contains("side_effects"));
  std::string Effects = M["side_effects"].dump();
  EXPECT_NE(Effects.find("write-protect 0x0-0xFFF"), std::string::npos) << Effects;
  EXPECT_NE(Effects.find("front-panel buttons re-enabled"), std::string::npos) << Effects;

  // Every erase refused under SMM-only writes with no handler: nothing was written.
  fwsim::RunResult Locked = Boots("{" + std::string(kMirrorNow) +
                                  R"(, "flash": {"bios_control": "0x22"}, "smm": {"handler": false}})", {1, "", ""});
  const Json& W = Locked.Report["boots"][0]["flashmirror"]["write_window"];
  EXPECT_EQ(W["opened"], false) << W.dump();
  EXPECT_EQ(Item(Locked.Report["boots"][0]["verdict"], "write_path")->at("outcome"), "not-opened");
}

}  // namespace
