// The drivers on a core of current protocols, completed by ProtocolBridgeDxe:
// every built-in board reports what it reports on a core of the older ones,
// apart from the boot's "core" key; and an allocation the bridge makes failing
// at any point leaves no fault, no half-replaced table, no half-installed bridge.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "generated/dxe_driver_images.h"
#include "sim/platform/acpi.h"
#include "tests/tools/fwsim_run.h"
#include "tools/fwsim/boot.h"
#include "tools/fwsim/report.h"

namespace {

using fwsim_test::CaseDir;
using fwsim_test::FwsimInProcess;
using fwsim_test::Slurp;
using sim::Json;

constexpr const char* kBridge = "ProtocolBridgeDxe";

Json Report(const std::string& Board, int Boots, const std::string& Generation, const fwsim_test::fs::path& Dir) {
  std::string File = (Dir / (Board + "." + Generation + ".json")).string();
  fwsim_test::CliRun R = FwsimInProcess(
      {"--board", Board, "--boots", std::to_string(Boots), "--set", "core.protocols=" + Generation, "--json", File});
  EXPECT_EQ(R.Exit, 0) << R.Err;
  return Json::parse(Slurp(File));
}

class CurrentCore : public ::testing::TestWithParam<std::string> {};

TEST_P(CurrentCore, ReportsAsTheOlderCoreApartFromTheCore) {
  fwsim_test::fs::path Dir = CaseDir("generations_" + GetParam());
  for (int Boots : {1, 3}) {
    SCOPED_TRACE(std::to_string(Boots) + " boots");
    Json Older = Report(GetParam(), Boots, "framework", Dir);
    Json Current = Report(GetParam(), Boots, "current", Dir);
    ASSERT_EQ(Current["boots"].size(), Older["boots"].size());
    for (size_t I = 0; I < Current["boots"].size(); ++I) {
      SCOPED_TRACE("boot " + std::to_string(I + 1));
      Json& Boot = Current["boots"][I];
      EXPECT_FALSE(Older["boots"][I].contains("core"));
      ASSERT_TRUE(Boot.contains("core"));
      const Json& Core = Boot["core"];
      EXPECT_EQ(Core["protocols"], "current");
      ASSERT_EQ(Core["drivers"].size(), 1u);
      EXPECT_EQ(Core["drivers"][0]["name"], kBridge);
      EXPECT_EQ(Core["drivers"][0]["entry_status"], "0x0");
      // Every volume and the four single protocols, each over its current one.
      EXPECT_EQ(Core["protocols_installed"].size(), 2u + 4u);
      Boot.erase("core");
      EXPECT_EQ(Boot.dump(1), Older["boots"][I].dump(1));
    }
  }
  fwsim_test::fs::remove_all(Dir);
}

INSTANTIATE_TEST_SUITE_P(BuiltInBoards, CurrentCore, ::testing::ValuesIn(sim::BuiltInProfileNames()),
                         [](const ::testing::TestParamInfo<std::string>& I) {
                           std::string Name = I.param;
                           for (char& C : Name)
                             if (C == '-') C = '_';
                           return Name;
                         });

// A core that offers no S3 publishes no S3 save-state protocol: the bridge is
// dispatched all the same, bridges the other four families, and every driver
// runs; only the resume script stays empty.
TEST(CurrentCoreWithoutS3, DispatchesTheBridgeAndEveryDriver) {
  fwsim_test::fs::path Dir = CaseDir("generations_without_s3");
  std::string Profile = (Dir / "no-s3.json").string();
  {
    std::ofstream(Profile) << R"({"extends": "desktop-306c3", "core": {"protocols": "current"},
        "faults": {"absent_protocols": ["E857CAF6-C046-45DC-BE3F-EE0765FBA887"]}})";
  }
  std::string File = (Dir / "no-s3.report.json").string();
  fwsim_test::CliRun R = FwsimInProcess({"--board", Profile, "--json", File});
  ASSERT_EQ(R.Exit, 0) << R.Err;
  Json Boot = Json::parse(Slurp(File))["boots"][0];
  const Json& Core = Boot["core"];
  ASSERT_EQ(Core["drivers"].size(), 1u);
  EXPECT_EQ(Core["drivers"][0]["name"], kBridge);
  EXPECT_EQ(Core["drivers"][0]["entry_status"], "0x0");
  // Every volume, ACPI support, MP services and CPU I/O; no boot-script save.
  EXPECT_EQ(Core["protocols_installed"].size(), 2u + 3u);
  for (const Json& P : Core["protocols_installed"])
    EXPECT_NE(P["guid"], "470E1529-B79E-4E32-A0FE-6A156D29F9B2") << "the boot-script save with nothing under it";
  for (const Json& D : Boot["drivers"]) {
    SCOPED_TRACE(D.dump());
    EXPECT_EQ(D["dispatched"], true);
    EXPECT_EQ(D["entry_status"], "0x0");
  }
  EXPECT_TRUE(Boot["faults"].empty()) << Boot["faults"].dump(1);
  fwsim_test::fs::remove_all(Dir);
}

// ---- Allocation failure inside the bridge -----------------------------------------------------------

struct SweepBoot {
  std::vector<sim::FailedAllocation> Allocations;
  EFI_STATUS BridgeStatus = EFI_NOT_FOUND;
  std::vector<std::string> Faults;
  std::vector<std::string> Fadts;  // the current FADTs: their P_LVL3_LAT
  size_t BridgeProtocols = 0;
};

// A boot as fwsim runs it, on a core of current protocols that keeps the first
// FADT it is given (so that CoreTuneDxe replaces it through the bridge's
// ACPI-support protocol), the FailAt-th allocation failing.
SweepBoot Boot(uint64_t FailAt) {
  sim::Profile Profile = sim::ParseProfile(
      R"({"extends": "desktop-306c3", "core": {"protocols": "current"}, "acpi": {"refuse_second_fadt": true}})",
      "sweep.json");
  SweepBoot Run;
  sim::Platform P(Profile);
  P.Core().AllocationLog = &Run.Allocations;
  P.Core().FailAllocationAt = FailAt;
  const fwsim::RunOptions Options;
  fwsim::BootContext Ctx{P, Options, 1, {}, {}, nullptr};
  for (size_t I = 0; I < kCoreDriverImageCount; ++I)
    if (P.DependenciesMet(*kCoreDriverImages[I])) Run.BridgeStatus = P.LoadAndStartDriver(*kCoreDriverImages[I]);
  for (const DxeDriverImage* Image : kDxeDriverImages) {
    fwsim::DriverRun D;
    D.Name = Image->Name;
    if (!P.ResetRequested() && P.DependenciesMet(*Image)) {
      D.Dispatched = true;
      D.EntryStatus = P.LoadAndStartDriver(*Image);
    }
    Ctx.Drivers.push_back(D);
  }
  for (const fwsim::AfterEntryHook& Hook : fwsim::AfterEntryHooks())
    if (!P.ResetRequested()) Hook.Run(Ctx);
  P.FinishBoot();
  Run.Faults = P.Faults();
  for (const sim::AcpiTable& T : P.Find<sim::AcpiTables>()->Tables())
    if (!T.Replaced && T.Signature() == "FACP") Run.Fadts.push_back(std::to_string(T.Bytes[98] | T.Bytes[99] << 8));
  for (auto& H : P.Core().Handles())
    for (auto& E : H.Protocols) Run.BridgeProtocols += E.Installer == kBridge;
  P.Core().AllocationLog = nullptr;
  return Run;
}

TEST(BridgeAllocationSweep, EveryAllocationOfTheBridgeFailsOnceWithoutHarm) {
  SweepBoot Clean = Boot(0);
  ASSERT_EQ(Clean.BridgeStatus, EFI_SUCCESS);
  ASSERT_TRUE(Clean.Faults.empty());
  ASSERT_EQ(Clean.Fadts, std::vector<std::string>{"57"}) << "replaced through the bridge";
  unsigned Swept = 0;
  for (const sim::FailedAllocation& A : Clean.Allocations) {
    if (A.Owner != kBridge) continue;
    ++Swept;
    SCOPED_TRACE("allocation " + std::to_string(A.Sequence) + " (" + std::to_string(A.Size) + " bytes)");
    SweepBoot Point = Boot(A.Sequence);
    ASSERT_FALSE(Point.Allocations.empty());
    for (const std::string& Fault : Point.Faults) ADD_FAILURE() << Fault;
    EXPECT_EQ(Point.BridgeStatus, EFI_SUCCESS);
    EXPECT_EQ(Point.BridgeProtocols, Clean.BridgeProtocols);
    // The platform's FADT, or the patched one in its place: never both, never none.
    ASSERT_EQ(Point.Fadts.size(), 1u);
    EXPECT_TRUE(Point.Fadts[0] == "57" || Point.Fadts[0] == "1001") << Point.Fadts[0];
  }
  EXPECT_GE(Swept, 2u) << "the copies GetAcpiTable hands out and the one a replacement keeps";
}

}  // namespace
