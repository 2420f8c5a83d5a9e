/*
 * Runs a board profile through one or more simulated boots and turns what the drivers did into a
 * JSON report and a readable text. RunBoard makes a new platform for each boot from the machine
 * state the previous one left. Dispatch starts the drivers and records each outcome in the
 * BootContext, then Report reads that context and the platform to build the boot's JSON, adding
 * its text and pass flags to the shared RunResult. Dispatch has to finish the boot before faults
 * are gathered, and each verdict is computed from the filled JSON.
 */
#include "tools/fwsim/boot.h"

#include "generated/dxe_driver_images.h"
#include "interfaces/coretune/pm_policy.h"
#include "interfaces/framework/firmware_volume.h"
#include "interfaces/videotable/system_agent_policy.h"
#include "sim/board/registers.h"
#include "sim/platform/pm_policy.h"
#include "tools/fwsim/provenance.h"
#include "tools/fwsim/region_mirror_caller.h"
#include "tools/fwsim/run_files.h"
#include "tools/fwsim/verdict.h"

namespace fwsim {

// Matches by name against the runs already recorded, so the answer holds only once Dispatch has
// filled CoreDrivers. With that list empty, no installer counts as a core driver.
static bool IsCoreDriver(const BootContext& Ctx, const std::string& Name) {
  for (auto& D : Ctx.CoreDrivers)
    if (D.Name == Name) return true;
  return false;
}

// The protocols the system's drivers installed, or (CoreSide) those the platform
// drivers completing the core installed.
static Json ProtocolsInstalledByDrivers(const BootContext& Ctx, bool CoreSide) {
  Json List = Json::array();
  // One entry per protocol and handle, so a GUID installed on two handles appears twice. Comparing
  // IsCoreDriver with CoreSide splits the installers: one found in CoreDrivers is listed for true,
  // any other for false, none for both.
  for (auto& H : Ctx.P.Core().Handles())
    for (auto& E : H.Protocols)
      if (E.Installer != "platform" && E.Installer != "core" && IsCoreDriver(Ctx, E.Installer) == CoreSide)
        List.push_back({{"guid", sim::GuidToString(E.Guid)}, {"handle", sim::Hex(H.Id)}, {"driver", E.Installer}});
  return List;
}

// A driver that did not run gets a null entry_status, so an unset status is not mistaken for a
// result, and only such a driver carries not_dispatched_because.
static Json DriverRuns(const std::vector<DriverRun>& Runs) {
  Json Drivers = Json::array();
  for (auto& D : Runs) {
    Drivers.push_back({{"name", D.Name},
                       {"dispatched", D.Dispatched},
                       {"entry_status", D.Dispatched ? Json(StatusText(D.EntryStatus)) : Json(nullptr)}});
    if (!D.Dispatched) Drivers.back()["not_dispatched_because"] = D.NotDispatchedBecause;
  }
  return Drivers;
}

// Any value other than Current and Both lands in the default and reads "framework", so a new
// enumerator needs its own case here.
static const char* GenerationName(sim::ProtocolGeneration G) {
  switch (G) {
    case sim::ProtocolGeneration::Current:
      return "current";
    case sim::ProtocolGeneration::Both:
      return "both";
    default:
      return "framework";
  }
}

// What names the core, only for a core other than the drivers' own generation:
// which protocols it publishes, and the platform drivers that completed it.
static void CoreSection(const BootContext& Ctx, Json& Boot, std::string& Text) {
  sim::ProtocolGeneration G = Ctx.P.Publishes().Protocols;
  if (G == sim::ProtocolGeneration::Framework) return;
  Boot["core"] = {{"protocols", GenerationName(G)},
                  {"drivers", DriverRuns(Ctx.CoreDrivers)},
                  {"protocols_installed", ProtocolsInstalledByDrivers(Ctx, true)}};
  Text += std::string("  core: ") + GenerationName(G) + " protocols\n";
  for (auto& D : Ctx.CoreDrivers)
    Text += "  " + D.Name + ": " +
            (D.Dispatched ? "entry point returned " + StatusText(D.EntryStatus) : "not dispatched") + "\n";
}

// The allocation the profile's fault made fail; null when the boot made fewer.
static Json FailedAllocation(const sim::FirmwareCore& Core) {
  // BootCommon asks for this only when the profile wants a failure, so the key tells three cases
  // apart: absent when none was wanted, null when it was not reached, an object when it happened.
  if (!Core.InjectedFailure) return nullptr;
  const sim::FailedAllocation& F = *Core.InjectedFailure;
  return {{"sequence", F.Sequence},
          {"driver", F.Owner},
          {"size", F.Size},
          {"memory_type", sim::MemoryTypeName(F.Type)},
          {"status", StatusText(EFI_OUT_OF_RESOURCES)}};
}

// With FailAllocationAt 50 and a boot of 40 allocations, the text says that allocation 50 was not
// reached and that the boot made 40.
static std::string FailedAllocationText(const sim::FirmwareCore& Core) {
  if (!Core.InjectedFailure)
    return "  injected allocation failure: allocation " + std::to_string(Core.FailAllocationAt) +
           " not reached (the boot made " + std::to_string(Core.AllocationCount()) + ")\n";
  const sim::FailedAllocation& F = *Core.InjectedFailure;
  return "  injected allocation failure: allocation " + std::to_string(F.Sequence) + " of the boot, " +
         std::to_string(F.Size) + " bytes of " + sim::MemoryTypeName(F.Type) + " for " + F.Owner + ", failed with " +
         StatusText(EFI_OUT_OF_RESOURCES) + "\n";
}

// Gathers the parts that each boot's report has, read from the board and the core after dispatch.
// The faults array is only created here; Report fills it last.
static Json BootCommon(BootContext& Ctx) {
  sim::Board& B = Ctx.P.TheBoard();
  sim::FirmwareCore& Core = Ctx.P.Core();
  Json Boot;
  Boot["drivers"] = DriverRuns(Ctx.Drivers);
  Boot["faults"] = Json::array();
  Json Cpus = Json::array();
  for (unsigned T = 0; T < B.ThreadCount(); ++T) {
    // This object holds the final value of each written register, while msr_writes keeps the
    // sequence: a register written with 1 and then 3 shows 3 here and both writes there.
    Json Msrs = Json::object();
    for (uint32_t Index : B.MsrsWritten(T)) Msrs[sim::Hex(Index)] = sim::Hex(B.PeekMsr(T, Index));
    Cpus.push_back({{"msrs", Msrs}, {"msr_writes", Json::array()}});
  }
  // A logged thread without an entry in Cpus is skipped, because indexing a JSON array past its
  // end would grow it with nulls.
  for (const auto& W : B.MsrWriteLog())
    if (W.Thread < Cpus.size())
      Cpus[W.Thread]["msr_writes"].push_back({{"index", sim::Hex(W.Index)}, {"value", sim::Hex(W.Value)}});
  Boot["cpus"] = Cpus;
  Json Mmio = Json::object();
  for (auto& [Address, Value] : B.MmioWrittenValues()) Mmio[sim::Hex(Address)] = sim::Hex(Value);
  Boot["mmio"] = Mmio;
  Json Io = Json::array();
  // The data port covers four byte ports, since a byte or word configuration access adds the low
  // offset bits to the port number. Widths are counted in bytes and reported in bits, so 2 becomes
  // 16.
  for (auto& W : B.IoWrites())
    // Configuration cycles are not device writes.
    if (W.Port != sim::PCI_CONFIG_ADDRESS_PORT &&
        !(W.Port >= sim::PCI_CONFIG_DATA_PORT && W.Port < sim::PCI_CONFIG_DATA_PORT + 4))
      Io.push_back({{"port", sim::Hex(W.Port)}, {"width", W.Width * 8}, {"value", sim::Hex(W.Value)}});
  Boot["io_writes"] = Io;
  Boot["boot_script"] = Json::array();
  Boot["protocols"] = ProtocolsInstalledByDrivers(Ctx, false);
  Json Vars = Json::array();
  for (auto& [Key, V] : Core.Nv().Variables)
    Vars.push_back({{"name", sim::FromU16(Key.Name)},
                    {"guid", sim::GuidToString(Key.Guid)},
                    {"attributes", sim::Hex(V.Attributes)},
                    {"data", HexBytes(V.Data)}});
  Boot["variables"] = Vars;
  Json Failed = Json::array();
  for (auto& F : Core.FailedSetVariables)
    Failed.push_back(
        {{"name", sim::FromU16(F.Name)}, {"guid", sim::GuidToString(F.Guid)}, {"status", StatusText(F.Status)}});
  Boot["failed_set_variables"] = Failed;
  if (Core.FailAllocationAt != 0) Boot["failed_allocation"] = FailedAllocation(Core);
  return Boot;
}

// A dependency by the name an integrator knows it by.
static std::string ProtocolName(const EFI_GUID& Guid) {
  if (GuidEquals(Guid, PM_POLICY_PROTOCOL_GUID)) return "PmPolicyProtocol";
  if (GuidEquals(Guid, SYSTEM_AGENT_POLICY_PROTOCOL_GUID)) return "SystemAgentPolicyProtocol";
  if (GuidEquals(Guid, EFI_FIRMWARE_VOLUME_PROTOCOL_GUID)) return "the firmware-volume protocol";
  return sim::GuidToString(Guid);
}

// Why a driver whose dependencies are not met was left out.
static std::string MissingDependencies(sim::Platform& P, const DxeDriverImage& Image) {
  std::string Missing;
  for (size_t I = 0; I < Image.DepexCount; ++I) {
    // A GUID on the absent list counts as missing even if Find would return it. Two missing
    // policies read "needs PmPolicyProtocol, SystemAgentPolicyProtocol, which the board does not
    // publish".
    bool Absent = false;
    for (auto& A : P.Core().AbsentProtocols) Absent = Absent || GuidEquals(A, Image.Depex[I]);
    if (Absent || P.Core().Find(Image.Depex[I]) == nullptr)
      Missing += (Missing.empty() ? "" : ", ") + ProtocolName(Image.Depex[I]);
  }
  return "needs " + Missing + ", which the board does not publish";
}

// The reset is tested first both for starting and for the reason, so a driver that also lacks a
// dependency is reported as held back by the reset. EntryStatus and Image are set only for a
// driver that was started.
static DriverRun DispatchDriver(sim::Platform& P, const DxeDriverImage& Image) {
  DriverRun Run;
  Run.Name = Image.Name;
  if (!P.ResetRequested() && P.DependenciesMet(Image)) {
    sim::LoadedDriver Loaded;
    Run.Dispatched = true;
    Run.EntryStatus = P.LoadAndStartDriver(Image, &Loaded);
    Run.Image = Loaded.Handle;
  } else {
    Run.NotDispatchedBecause =
        P.ResetRequested() ? "a reset was requested before its turn" : MissingDependencies(P, Image);
  }
  return Run;
}

// The drivers in dispatch order (a core of current protocols completed by its
// platform drivers first), each while no reset is asked for and its
// dependencies are met, then the outside callers of what they published.
static void Dispatch(BootContext& Ctx) {
  sim::Platform& P = Ctx.P;
  // Dependencies are checked at each driver's turn, so what these drivers install can satisfy the
  // system's drivers that follow.
  if (P.Publishes().Current())
    for (size_t I = 0; I < kCoreDriverImageCount; ++I) Ctx.CoreDrivers.push_back(DispatchDriver(P, *kCoreDriverImages[I]));
  // The copy is taken after the core's drivers and before the system's drivers, which may change
  // the records. Later, the original values could no longer be had from them.
  if (sim::PmPolicyRecords* Policy = sim::FindPmPolicy(P)) Ctx.PolicyBefore = sim::PmPolicyToJson(*Policy);
  for (const DxeDriverImage* Image : kDxeDriverImages) Ctx.Drivers.push_back(DispatchDriver(P, *Image));
  // The reset is asked about again before each hook, so a reset that one hook requests keeps the
  // later hooks from running.
  for (const AfterEntryHook& Hook : AfterEntryHooks())
    if (!P.ResetRequested()) Hook.Run(Ctx);
  // A power cut ends the boot with the drivers' buffers in use: the memory is
  // gone with the power, not leaked.
  if (PowerWasCut(P))
    for (const auto& [Address, Buffer] : P.Core().LiveBuffers()) P.Core().Adopt(reinterpret_cast<const void*>(Address));
  // Reached after a reset or a power cut too, and before Report collects the platform's faults.
  P.FinishBoot();
}

// The boot's JSON object and text: the drivers, the sections, the faults.
// The boot's JSON object and text: the verdict first, then the drivers, the
// sections and the faults.
static Json Report(BootContext& Ctx, RunResult& Result) {
  // The text is built apart from Result.Text because the verdict, known only at the end, has to
  // stand in front of it.
  sim::Platform& P = Ctx.P;
  Json Boot = BootCommon(Ctx);
  std::string Text;
  CoreSection(Ctx, Boot, Text);
  for (auto& D : Ctx.Drivers)
    Text += "  " + D.Name + ": " +
            (D.Dispatched ? "entry point returned " + StatusText(D.EntryStatus)
                          : "not dispatched (" + D.NotDispatchedBecause + ")") +
            "\n";
  if (P.Core().FailAllocationAt != 0) Text += FailedAllocationText(P.Core());
  // The sections run before the faults are copied, so a fault recorded while a section is being
  // filled still reaches the report.
  for (const ReportSection& S : ReportSections()) S.Fill(Ctx, Boot, Text);
  for (auto& F : P.Faults()) Boot["faults"].push_back(F);
  if (!Boot["faults"].empty()) {
    // Clean only goes from true to false, so one boot with faults marks the whole run.
    Result.Clean = false;
    Text += "  FAULTS:\n";
    for (auto& F : Boot["faults"]) Text += "    " + F.get<std::string>() + "\n";
  } else {
    Text += "  no faults\n";
  }
  if (PowerWasCut(P))
    Text += "  power cut: the next boot starts from what the flash, CMOS and variables kept\n";
  else if (P.ResetRequested())
    Text += "  reset requested: the next boot follows\n";
  // Computed after the sections and faults are in place, since it is derived from Boot. The result
  // is ANDed into VerdictOk, so a later good boot cannot hide an earlier failure.
  Boot["verdict"] = BootVerdict(Boot);
  Result.VerdictOk = Result.VerdictOk && Boot["verdict"]["ok"] == true;
  Result.Text += VerdictText(Boot["verdict"]) + Text;
  return Boot;
}

// The run's verdict: whether every boot's items passed, and how many did not.
static Json RunVerdict(const Json& Boots) {
  // Each comparison adds 1 for an item that is not true. Two boots with one failed item each give
  // failed_items 2 and ok false; warnings and faults are counted but do not change ok.
  unsigned Failed = 0, Warnings = 0, Faults = 0;
  for (const Json& B : Boots) {
    for (const Json& I : B["verdict"]["items"]) Failed += I["ok"] != true;
    Warnings += unsigned(B["verdict"]["warnings"].size());
    Faults += unsigned(B["faults"].size());
  }
  return {{"ok", Failed == 0}, {"failed_items", Failed}, {"warnings", Warnings}, {"faults", Faults}};
}

RunResult RunBoard(const sim::Profile& Profile, const RunOptions& Options, const Json& Provenance) {
  RunResult Result;
  Result.Report["board"] = Profile.Name;
  Result.Report["boots"] = Json::array();
  Result.Text = "board " + Profile.Name + "\n";
  if (!Provenance.is_null()) {
    Result.Report["provenance"] = Provenance;
    Result.Text += ProvenanceText(Provenance);
  }
  // The only state handed from one boot to the next; the first boot starts from its default.
  sim::MachineState Machine;
  int Boots = Options.Boots > 0 ? Options.Boots : kMaxBoots;
  for (int Index = 1; Index <= Boots; ++Index) {
    sim::Platform P(Profile, Machine);
    BootContext Ctx{P, Options, Index, {}, {}, nullptr};
    Result.Text += "\nboot " + std::to_string(Index) + "\n";
    Dispatch(Ctx);
    Result.Report["boots"].push_back(Report(Ctx, Result));
    // The entry is taken back from the array so that the files are written from the complete boot,
    // verdict included. Files that cannot be written are collected in FileErrors and do not stop
    // the run.
    WriteBootFiles(Ctx, Result.Report["boots"].back(), Result.FileErrors);
    // With Options.Boots 0, a reset in boots 1 and 2 leads to boot 3, and kMaxBoots ends a driver
    // that keeps asking. With Options.Boots 2, exactly two boots run, even if the second asks for
    // a reset.
    bool Again = P.ResetRequested() || Index < Options.Boots;
    // Taken before the platform goes out of scope at the end of this pass.
    Machine = P.State();
    if (!Again) break;
  }
  Result.Report["verdict"] = RunVerdict(Result.Report["boots"]);
  return Result;
}

}  // namespace fwsim
