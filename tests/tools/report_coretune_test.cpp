// fwsim's "coretune" start-up section where MCHBAR reads 0 or is not enabled: the boot runs
// clean and the report names the steps that left their MCHBAR registers alone.
#include <gtest/gtest.h>

#include "tools/fwsim/boot.h"

namespace {

using sim::Json;

// The two overrides of 0:0.0 offset 0x48 reach the same skip list from opposite sides: 0x1 has the
// enable bit set over a zero base, 0xFED10000 a base with bit 0 clear. The unmodified
// ultrabook-306d4 is the control that skips nothing.
TEST(CoreTuneReport, NamesTheStepsSkippedBehindAZeroMchBar) {
  struct Case {
    const char* Profile;
    // Null means the report must carry no list; otherwise the names must match in this order,
    // since JSON arrays compare element by element.
    Json Skipped;
  } Cases[] = {
      {R"({"extends": "qemu-tcg-306c3"})",
       Json::parse(R"(["PackagePowerControl", "PowerLimitClampMirror", "DramPowerLimit"])")},
      {R"({"extends": "ultrabook-306d4", "pci": {"0:0.0": {"0x48": "0x1"}}})",
       Json::parse(R"(["PcuMailbox", "PackagePowerControl", "CtdpPowerLimitMirror", "PowerLimitClampMirror",
                       "DramPowerLimit"])")},
      {R"({"extends": "desktop-40671", "pci": {"0:0.0": {"0x48": "0xFED10000"}}})",
       Json::parse(R"(["PcuMailbox", "PackagePowerControl", "CtdpPowerLimitMirror", "PowerLimitClampMirror",
                       "DramPowerLimit"])")},
      {R"({"extends": "ultrabook-306d4"})", Json()},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Profile);
    fwsim::RunResult R = fwsim::RunBoard(sim::ParseProfile(C.Profile, "test-board.json"));
    const Json& Boot = R.Report["boots"][0];
    EXPECT_TRUE(Boot["faults"].empty()) << Boot["faults"].dump();
    // An absent key falls back to null, which is what the control row expects.
    EXPECT_EQ(Boot["coretune"].value("mchbar_skipped", Json()), C.Skipped);
    // Checked both ways: the text line must appear when steps were skipped and stay out when none
    // were.
    EXPECT_EQ(R.Text.find("MCHBAR reads 0 or is not enabled; skipped: ") != std::string::npos, !C.Skipped.is_null());
  }
}

// Refusing a second FADT moves the route to SetAcpiTable, and the status must still be 0x0.
TEST(CoreTuneReport, TellsHowTheFadtReachedThePlatform) {
  struct Case {
    const char* Acpi;
    const char* Route;
    const char* Status;
  } Cases[] = {
      {"{}", "InstallAcpiTable", "0x0"},
      {R"({"refuse_second_fadt": true})", "SetAcpiTable", "0x0"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Acpi);
    // Acpi is spliced in as raw JSON, so each row must hold a complete object.
    fwsim::RunResult R = fwsim::RunBoard(
        sim::ParseProfile(std::string(R"({"extends": "desktop-306c3", "acpi": )") + C.Acpi + "}", "test-board.json"));
    const Json& Boot = R.Report["boots"][0];
    EXPECT_TRUE(Boot["faults"].empty()) << Boot["faults"].dump();
    // Whole-object equality, so an extra key in the section fails too.
    EXPECT_EQ(Boot["coretune"]["fadt"], Json({{"route", C.Route}, {"status", C.Status}}));
  }
}

}  // namespace
