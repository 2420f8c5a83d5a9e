// Sleep-resume cycles as the report shows them: every built-in board resumes
// with what its script and the resume SMI bring back; a boot whose
// CoreTuneDxe stopped before its closing step recorded no resume SMI, so its
// MSRs come back at their power-on values; without MCHBAR nothing
// memory-mapped is recorded and nothing is lost.
#include <gtest/gtest.h>

#include "tests/tools/fwsim_run.h"
#include "tools/fwsim/boot.h"

namespace {

using sim::Json;

Json ReportOf(const std::string& ProfileJson) {
  return fwsim::RunBoard(sim::ParseProfile(ProfileJson, "test-board.json")).Report;
}

TEST(S3Report, EveryBuiltInBoardResumesTwiceWithItsLocksBack) {
  for (const std::string& Name : sim::BuiltInProfileNames()) {
    SCOPED_TRACE(Name);
    Json Report = ReportOf(R"({"extends": ")" + Name + R"(", "s3": {"cycles": 2}})");
    for (const Json& Boot : Report["boots"]) {
      const Json Mirror = Boot.value("flashmirror", Json::object());
      bool Reset = Mirror.value("reset", false) || Mirror.value("power_cut", false);
      ASSERT_EQ(Boot.contains("s3_resumes"), !Reset) << "a boot that ends in a reset never sleeps";
      if (Reset) continue;
      ASSERT_EQ(Boot["s3_resumes"].size(), 2u);
      for (const Json& R : Boot["s3_resumes"]) {
        SCOPED_TRACE(R.dump());
        EXPECT_TRUE(R["ok"].get<bool>());
        EXPECT_TRUE(R["resume_smi"].get<bool>());
        EXPECT_GT(R["msr_writes"].get<unsigned>(), 0u);
        EXPECT_EQ(R["locks_back"], R["locks"]);
        EXPECT_EQ(R["restored"].size(), Boot["s3_replay"]["compared"].get<size_t>())
            << "every plain register the script writes";
      }
      EXPECT_EQ(Boot["s3_resumes"][0]["restored"], Boot["s3_resumes"][1]["restored"]);
    }
    Json Plain = ReportOf(R"({"extends": ")" + Name + R"("})");
    for (const Json& Boot : Plain["boots"]) EXPECT_FALSE(Boot.contains("s3_resumes")) << "only when asked";
  }
}

TEST(S3Report, WhatTheScriptHoldsIsWhatResumeRestores) {
  struct Case {
    const char* Name;
    const char* Overlay;
    bool ResumeSmi, Ok, AnyRestored;
  } Cases[] = {
      // Without the ACPI table protocol the SSDTs cannot be installed: no locks, no port 0xB2 record.
      {"CoreTuneDxe stopped before its closing step",
       R"("faults": {"absent_protocols": ["FFE06BDD-6107-46A6-7BB2-5A9C7EC5275C"]})", false, false, true},
      {"MCHBAR absent", R"("pci": {"0:0.0": {"0x48": 0}})", true, true, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Json Report = ReportOf(std::string(R"({"extends": "desktop-306c3", "s3": {"cycles": 1}, )") + C.Overlay + "}");
    const Json& Boot = Report["boots"][0];
    const Json& R = Boot["s3_resumes"][0];
    EXPECT_EQ(R["resume_smi"], C.ResumeSmi) << R.dump();
    EXPECT_EQ(R["ok"], C.Ok) << R.dump();
    EXPECT_EQ(!R["restored"].empty(), C.AnyRestored) << R.dump();
    for (const Json& M : R["mismatches"])
      EXPECT_EQ(M.get<std::string>().rfind("cpu ", 0), 0u) << "only MSRs are lost: " << M;
    if (!C.ResumeSmi) {
      EXPECT_FALSE(R["mismatches"].empty()) << "the MSRs the boot wrote are lost";
      EXPECT_EQ(R["locks_back"], 0);
    }
  }
}

// --s3-cycles and s3.cycles ask for the same; out of range is the usual message.
TEST(S3Report, CyclesFromTheCommandLineOrTheProfile) {
  struct Case {
    std::vector<std::string> Args;
    int Exit;
    const char* Printed;  // in the text report, or the message
  } Cases[] = {
      {{"--s3-cycles", "2"}, 0, "  S3 resume 2: "},
      {{"--set", "s3.cycles=1"}, 0, "  S3 resume 1: "},
      {{"--s3-cycles", "0"}, 2, "--s3-cycles takes 1 to 16"},
      {{"--s3-cycles", "17"}, 2, "--s3-cycles takes 1 to 16"},
      {{"--set", "s3.cycles=17"}, 2, "s3.cycles: at most 16 cycles"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Args[0] + " " + C.Args[1]);
    fwsim_test::CliRun R = fwsim_test::FwsimInProcess(C.Args);
    EXPECT_EQ(R.Exit, C.Exit) << R.Err;
    EXPECT_NE((C.Exit == 0 ? R.Out : R.Err).find(C.Printed), std::string::npos) << R.Out << R.Err;
  }
}

}  // namespace
