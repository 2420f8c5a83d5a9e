// Every pool allocation of every boot of every built-in board, made to fail once:
// the boot runs as fwsim runs it (dispatch, the outside callers of the published
// protocols, the pool check) with the N-th allocation failing, for N = 1, 2, ...
// until a boot makes no more than N. Each point must end without a fault (leak,
// write outside a buffer, double free), without a published pointer into freed
// pool, and with the status the failing step stands for: never success for a
// step whose allocation failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "generated/dxe_driver_images.h"
#include "interfaces/coretune/pm_nvs_area.h"
#include "interfaces/coretune/pstate_info.h"
#include "interfaces/flashmirror/backup_variables.h"
#include "sim/platform/acpi.h"
#include "sim/platform/boot_message.h"
#include "sim/platform/system_agent_policy.h"
#include "tools/fwsim/boot.h"
#include "tools/fwsim/graphics_stand_in.h"
#include "tools/fwsim/report.h"

namespace {

using sim::Json;

// Where in the boot an allocation was made: the platform's start, a driver's entry
// point, or an outside caller of a published protocol (by hook name).
struct Phase {
  std::string Name;
  uint64_t LastAllocation;  // the boot's allocation count when the phase ended
};

struct BootRun {
  uint64_t Allocations = 0;
  std::vector<Phase> Phases;
  std::optional<sim::FailedAllocation> Failed;
  std::vector<fwsim::DriverRun> Drivers;
  std::vector<std::string> Faults;
  std::set<std::string> Dangling;      // published pointers into freed pool, by what holds them
  std::set<std::string> Installed;     // "GUID by image" of every protocol the drivers installed
  std::set<std::string> DriverTables;  // signature/OEM ID of the ACPI tables the drivers installed
  Json FlashMirror, VideoTable;        // the fwsim report's objects
  std::vector<std::u16string> Messages;
  std::optional<std::vector<uint8_t>> RequestAtStart, RequestAtEnd;
  bool Reset = false;

  const fwsim::DriverRun& Driver(const std::string& Name) const {
    for (auto& D : Drivers)
      if (D.Name == Name) return D;
    static const fwsim::DriverRun None;
    return None;
  }
  std::string PhaseOf(uint64_t Sequence) const {
    for (auto& P : Phases)
      if (Sequence <= P.LastAllocation) return P.Name;
    return "after the boot";
  }
};

sim::MachineState Copy(const sim::MachineState& S) {
  return {std::make_shared<sim::PersistentState>(*S.Board), std::make_shared<sim::CoreNvState>(*S.Core)};
}

// The machine after its first power-on, before anything ran. Boots from copies
// of it skip building the flash contents from the profile, the dearest part of
// a boot. (A profile variable without the non-volatile attribute would not
// survive into them; the built-in profiles have none.)
sim::MachineState PoweredOn(const sim::Profile& Profile, const sim::PlatformConfig& Config) {
  sim::MachineState State;
  sim::Platform P(Profile, Config, State);
  return State;
}

std::optional<std::vector<uint8_t>> BackupRequest(sim::FirmwareCore& Core) {
  auto& Vars = Core.Nv().Variables;
  auto It = Vars.find(sim::VariableKey{u"UpdateBackupBIOSImage", BACKUP_REQUEST_VARIABLE_GUID});
  if (It == Vars.end()) return std::nullopt;
  return It->second.Data;
}

uint32_t Get32(const std::vector<uint8_t>& T, size_t At) {
  return T[At] | T[At + 1] << 8 | T[At + 2] << 16 | uint32_t(T[At + 3]) << 24;
}

size_t Find(const std::vector<uint8_t>& T, const std::string& Pattern, size_t From = 0) {
  if (From >= T.size()) return std::string::npos;
  auto It = std::search(T.begin() + From, T.end(), Pattern.begin(), Pattern.end());
  return It == T.end() ? std::string::npos : size_t(It - T.begin());
}

// Every pointer the drivers left where others follow it: protocol interfaces, the
// NVS area, the video table in the graphics record, the addresses patched into
// the installed CpuSsdt. One into pool memory must lie in a live buffer.
void FindDangling(sim::Platform& P, BootRun& Run) {
  sim::FirmwareCore& Core = P.Core();
  auto Check = [&](const std::string& What, uint64_t Address, size_t Size) {
    const void* A = reinterpret_cast<const void*>(Address);
    if (Address == 0 || !Core.InPool(A)) return;
    const sim::PoolBuffer* B = Core.FindBuffer(A);
    if (B == nullptr || Address + Size > B->Address + B->Size) Run.Dangling.insert(What);
  };
  for (auto& H : Core.Handles())
    for (auto& E : H.Protocols) {
      Check("protocol " + sim::GuidToString(E.Guid) + " of " + E.Installer, reinterpret_cast<uint64_t>(E.Interface), 1);
      if (E.Installer != "platform" && E.Installer != "core")
        Run.Installed.insert(sim::GuidToString(E.Guid) + " by " + E.Installer);
    }
  if (auto* Nvs = static_cast<PmNvsAreaProtocol*>(Core.Find(PM_NVS_AREA_PROTOCOL_GUID)))
    Check("PmNvsAreaProtocol.Area", reinterpret_cast<uint64_t>(Nvs->Area), sizeof(PmNvsArea));
  if (auto* Sa = P.Find<sim::SystemAgentPolicy>())
    Check("GraphicsConfig.VbtAddress", Sa->Graphics.VbtAddress, Sa->Graphics.VbtSize);
  auto* Acpi = P.Find<sim::AcpiTables>();
  if (Acpi == nullptr) return;
  for (const sim::AcpiTable* T : Acpi->Installed()) {
    if (T->Origin == "platform") continue;
    Run.DriverTables.insert(T->Signature() + "/" + T->OemTableId());
    if (T->OemTableId() != "CpuSsdt") continue;
    const std::vector<uint8_t>& B = T->Bytes;
    static const char* const Names[] = {"Cpu0Ist", "ApIst", "Cpu0Cst", "ApCst"};
    for (size_t At = Find(B, "\x08SSDT"); At != std::string::npos && At + 89 <= B.size();
         At = Find(B, "\x08SSDT", At + 1))
      for (unsigned E = 0; E < 4; ++E)
        Check(std::string("CpuSsdt package ") + Names[E], Get32(B, At + 20 + 20 * E), Get32(B, At + 25 + 20 * E));
    size_t R = Find(B, "\x80PNVS");
    if (R != std::string::npos && R + 14 <= B.size())
      Check("CpuSsdt PNVS", Get32(B, R + 7), B[R + 12] | B[R + 13] << 8);
  }
}

// One boot as fwsim runs it, the FailAt-th allocation failing (0: none).
BootRun Boot(const sim::Profile& Profile, sim::PlatformConfig Config, sim::MachineState& State, uint64_t FailAt,
             int Index) {
  BootRun Run;
  Config.Faults.FailAllocation = FailAt;
  sim::Platform P(Profile, std::move(Config), State);
  Run.RequestAtStart = BackupRequest(P.Core());
  Run.Phases.push_back({"platform start", P.Core().AllocationCount()});
  const fwsim::RunOptions Options;
  fwsim::BootContext Ctx{P, Options, Index, {}, {}, nullptr};
  for (const DxeDriverImage* Image : kDxeDriverImages) {
    fwsim::DriverRun D;
    D.Name = Image->Name;
    if (!P.ResetRequested() && P.DependenciesMet(*Image)) {
      D.Dispatched = true;
      D.EntryStatus = P.LoadAndStartDriver(*Image);
    }
    Ctx.Drivers.push_back(D);
    Run.Phases.push_back({D.Name + " entry", P.Core().AllocationCount()});
  }
  for (const fwsim::AfterEntryHook& Hook : fwsim::AfterEntryHooks()) {
    if (!P.ResetRequested()) Hook.Run(Ctx);
    Run.Phases.push_back({Hook.Name, P.Core().AllocationCount()});
  }
  P.FinishBoot();
  Json Report;
  std::string Text;
  for (const fwsim::ReportSection& S : fwsim::ReportSections())
    if (std::string(S.Name) == "flashmirror" || std::string(S.Name) == "videotable") S.Fill(Ctx, Report, Text);
  Run.FlashMirror = Report.value("flashmirror", Json());
  Run.VideoTable = Report.value("videotable", Json());
  if (auto* Console = sim::FindBootMessageConsole(P)) Run.Messages = Console->Messages;
  Run.RequestAtEnd = BackupRequest(P.Core());
  FindDangling(P, Run);
  Run.Allocations = P.Core().AllocationCount();
  Run.Failed = P.Core().InjectedFailure;
  Run.Drivers = Ctx.Drivers;
  Run.Faults = P.Faults();
  Run.Reset = P.ResetRequested();
  State = P.State();
  return Run;
}

bool Has(const std::set<std::string>& S, const std::string& Prefix) {
  for (auto& E : S)
    if (E.rfind(Prefix, 0) == 0) return true;
  return false;
}

// What the design gives when the allocation of Point.Failed fails, against the
// same boot without the fault.
void ExpectDesignedOutcome(const BootRun& Clean, const BootRun& Point) {
  const sim::FailedAllocation& F = *Point.Failed;
  const std::string Phase = Clean.PhaseOf(F.Sequence);
  SCOPED_TRACE("allocation " + std::to_string(F.Sequence) + " (" + std::to_string(F.Size) + " bytes of " +
               sim::MemoryTypeName(F.Type) + " for " + F.Owner + ", during " + Phase + ")");

  for (const std::string& Fault : Point.Faults) ADD_FAILURE() << Fault;
  for (const std::string& D : Point.Dangling)
    if (!Clean.Dangling.count(D)) ADD_FAILURE() << "left pointing into freed pool: " << D;

  const std::string NvsGuid = sim::GuidToString(PM_NVS_AREA_PROTOCOL_GUID);
  const std::string InitDoneGuid = sim::GuidToString(PM_INIT_DONE_PROTOCOL_GUID);
  const fwsim::DriverRun& CoreTune = Point.Driver("CoreTuneDxe");
  if (Phase == "CoreTuneDxe entry") {
    if (F.Type == EfiACPIMemoryNVS) {
      // Without the NVS area the driver cannot work: it says so and withdraws.
      EXPECT_EQ(CoreTune.EntryStatus, EFI_OUT_OF_RESOURCES);
      EXPECT_FALSE(Has(Point.Installed, NvsGuid));
      EXPECT_FALSE(Has(Point.Installed, InitDoneGuid));
      for (auto& P : Point.Installed) EXPECT_EQ(P.find("CoreTuneDxe"), std::string::npos) << P;
    } else {
      EXPECT_EQ(CoreTune.EntryStatus, EFI_SUCCESS);
      EXPECT_TRUE(Has(Point.Installed, InitDoneGuid));
      // The SSDT step stops at its first error: Cpu0Ist may be in by then (it is
      // installed before the copies are made), nothing after it; CpuSsdt is the
      // step's success, and with it every table the boot installs without the fault.
      bool Completed = Point.DriverTables.count("SSDT/CpuSsdt") == 1;
      for (auto& T : Clean.DriverTables)
        if (T.rfind("SSDT/", 0) == 0 && T != "SSDT/Cpu0Ist") {
          EXPECT_EQ(Point.DriverTables.count(T) == 1, Completed) << T;
        }
    }
  } else if (CoreTune.Dispatched) {
    EXPECT_EQ(CoreTune.EntryStatus, Clean.Driver("CoreTuneDxe").EntryStatus);
    if (Phase != "platform start") {
      EXPECT_EQ(Point.DriverTables, Clean.DriverTables);
    }
  }

  const fwsim::DriverRun& Video = Point.Driver("VideoTableDxe");
  // Its protocol stays installed whatever happens, so it stays resident.
  if (Video.Dispatched) {
    EXPECT_EQ(Video.EntryStatus, EFI_SUCCESS);
  }
  if (Phase == "VideoTableDxe entry") {
    ASSERT_TRUE(Point.VideoTable.is_object());
    EXPECT_EQ(Point.VideoTable.value("written", true), false);
  }
  if (Phase == "graphics driver") {
    ASSERT_TRUE(Point.VideoTable.is_object() && Point.VideoTable.contains("later_calls"));
    const Json& Later = Point.VideoTable["later_calls"]["GetVideoTable"];
    EXPECT_NE(Later.value("status", std::string()), "0x0");
  }

  if (Point.Driver("FlashMirrorDxe").Dispatched) {
    EXPECT_EQ(Point.Driver("FlashMirrorDxe").EntryStatus, EFI_SUCCESS);
  }
  if (Phase == "region-mirror caller") {
    // A mirror that could not get its buffers or its SMM record is no mirror: no
    // success message, the request stays for the next boot.
    ASSERT_TRUE(Point.FlashMirror.is_object());
    EXPECT_EQ(Point.FlashMirror.value("process_status", std::string()), "0x0");
    EXPECT_TRUE(Point.Messages.empty());
    EXPECT_EQ(Point.RequestAtEnd, Point.RequestAtStart);
  }
}

std::vector<std::string> Boards() { return sim::BuiltInProfileNames(); }

class AllocationSweep : public ::testing::TestWithParam<std::string> {};

TEST_P(AllocationSweep, EveryAllocationFailsOnceWithoutHarm) {
  sim::Profile Profile = sim::LoadProfile(GetParam());
  const sim::PlatformConfig Config = sim::ParsePlatformConfig(Profile);
  // The boots of the board without faults, and the machine state each starts from.
  std::vector<BootRun> Clean;
  std::vector<sim::MachineState> Before;
  sim::MachineState State = PoweredOn(Profile, Config);
  for (int Index = 1; Index <= fwsim::kMaxBoots; ++Index) {
    Before.push_back(Copy(State));
    Clean.push_back(Boot(Profile, Config, State, 0, Index));
    for (const std::string& Fault : Clean.back().Faults) ADD_FAILURE() << "boot " << Index << ": " << Fault;
    if (!Clean.back().Reset) break;
  }
  for (size_t K = 0; K < Clean.size(); ++K) {
    SCOPED_TRACE("boot " + std::to_string(K + 1));
    RecordProperty("boot" + std::to_string(K + 1) + "_allocations", std::to_string(Clean[K].Allocations));
    for (uint64_t N = 1;; ++N) {
      // Copies share the flash sectors until a boot writes one.
      sim::MachineState S = Copy(Before[K]);
      BootRun Point = Boot(Profile, Config, S, N, int(K + 1));
      if (!Point.Failed) break;
      EXPECT_EQ(Point.Failed->Sequence, N);
      ExpectDesignedOutcome(Clean[K], Point);
      if (Point.Allocations <= N && Clean[K].Allocations <= N) break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BuiltInBoards, AllocationSweep, ::testing::ValuesIn(Boards()), [](const auto& Info) {
  std::string Name = Info.param;
  for (char& C : Name)
    if (!isalnum(static_cast<unsigned char>(C))) C = '_';
  return Name;
});

// fwsim names the allocation the profile's fault made fail, in the JSON report and
// in the text; a fault the boot never reaches is reported as such.
TEST(FailedAllocationReport, NamesTheDriverSizeTypeAndSequence) {
  sim::Profile Profile = sim::LoadProfile(sim::kDefaultProfile);
  sim::MachineState State;
  // CoreTuneDxe's first allocation is its NVS area, right after the platform's own.
  uint64_t NvsArea = Boot(Profile, sim::ParsePlatformConfig(Profile), State, 0, 1).Phases[0].LastAllocation + 1;

  Profile.Data["faults"] = {{"fail_allocation", NvsArea}};
  fwsim::RunResult Run = fwsim::RunBoard(Profile);
  ASSERT_EQ(Run.Report["boots"].size(), 1u);
  EXPECT_EQ(Run.Report["boots"][0]["failed_allocation"], Json({{"sequence", NvsArea},
                                                               {"driver", "CoreTuneDxe"},
                                                               {"size", 83},
                                                               {"memory_type", "EfiACPIMemoryNVS"},
                                                               {"status", "0x8000000000000009"}}));
  EXPECT_NE(Run.Text.find("  injected allocation failure: allocation " + std::to_string(NvsArea) +
                          " of the boot, 83 bytes of EfiACPIMemoryNVS for CoreTuneDxe, failed with "
                          "0x8000000000000009\n"),
            std::string::npos)
      << Run.Text;

  Profile.Data["faults"] = {{"fail_allocation", 100000}};
  Run = fwsim::RunBoard(Profile);
  EXPECT_TRUE(Run.Report["boots"][0]["failed_allocation"].is_null());
  EXPECT_NE(Run.Text.find("allocation 100000 not reached"), std::string::npos) << Run.Text;

  Profile.Data.erase("faults");
  EXPECT_FALSE(fwsim::RunBoard(Profile).Report["boots"][0].contains("failed_allocation"));
}

}  // namespace
