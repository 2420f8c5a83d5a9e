/*
 * Builds one simulated boot and runs driver images on it. The constructor makes the board, the
 * firmware core on top of it, and then the components, which publish their protocols through that
 * core. Board and core are also the process's active ones, so loading or starting a driver selects
 * this platform's pair again in case another Platform has taken over. A driver goes through
 * LoadDriver before StartDriver, and FinishBoot closes the boot once. Handing the MachineState to
 * a later Platform carries the persistent state and variables over.
 */
#include "sim/platform/platform.h"

#include "sim/platform/acpi.h"
#include "sim/platform/bmc.h"
#include "sim/platform/boot_message.h"
#include "sim/platform/boot_script.h"
#include "sim/platform/cpu_io.h"
#include "sim/platform/firmware_volume.h"
#include "sim/platform/mp_services.h"
#include "sim/platform/pch_spi.h"
#include "sim/platform/pm_policy.h"
#include "sim/platform/s3_resume.h"
#include "sim/platform/system_agent_policy.h"

namespace sim {

static DriverImageSource gDriverImageSource = nullptr;
void SetDriverImageSource(DriverImageSource Source) { gDriverImageSource = Source; }
DriverImageSource CurrentDriverImageSource() { return gDriverImageSource; }

Platform::Platform(const Profile& P, MachineState State) : Platform(P, ParsePlatformConfig(P), std::move(State)) {}

Platform::Platform(const Profile& P, PlatformConfig Config, MachineState State)
    : Prof(P), CoreProtocols(Config.Core), Machine(std::move(State)) {
  Brd = std::make_unique<Board>(std::move(Config.Board), Machine.Board);
  Fw = std::make_unique<FirmwareCore>(*Brd, Machine.Core);
  SetActiveBoard(Brd.get());
  SetActiveCore(Fw.get());
  // Set before the components are built, so that an injected allocation failure can also hit a
  // component's own allocation, such as the policy block.
  Fw->FailAllocationAt = Config.Faults.FailAllocation;
  Fw->AbsentProtocols.insert(Fw->AbsentProtocols.end(), Config.Faults.AbsentProtocols.begin(),
                             Config.Faults.AbsentProtocols.end());
  BuildComponents(Config);
}

// The components in a fixed order: each installs its protocols as it is built,
// and that order is the order the core lists them in.
void Platform::BuildComponents(const PlatformConfig& C) {
  if (C.Policy) {
    // A producer that cannot get memory publishes nothing (an injected allocation fault).
    if (auto Policy = PmPolicyRecords::Publish(*this, *C.Policy)) Add(std::move(Policy));
  }
  Add(std::make_unique<MpServicesModel>(*this));
  Add(std::make_unique<BootScriptRecorder>(*this));
  if (C.FirmwareVolumes) Add(std::make_unique<FirmwareVolumes>(*this, *C.FirmwareVolumes));
  if (C.SystemAgentPolicy) Add(std::make_unique<SystemAgentPolicy>(*this, *C.SystemAgentPolicy));
  Add(std::make_unique<AcpiTables>(*this, C.Acpi));
  if (C.Variables) SeedVariables(*C.Variables);
  Add(std::make_unique<CpuIo>(*this));
  Add(std::make_unique<PchSpiController>(*this, C.Spi, C.Smm));
  if (C.Bmc.Present) Add(std::make_unique<Bmc>(*this, C.Bmc));
  Add(std::make_unique<BootMessageConsole>(*this));
  // The resume SMI value comes from the profile, not from the published records, so it is passed
  // on even when Publish returned null above.
  Add(std::make_unique<S3Platform>(C.S3.Cycles, C.Policy ? std::optional<uint8_t>(C.Policy->Settings.ResumeSwSmiValue)
                                                         : std::nullopt));
}

// The profile's variables are there at first power-on; later boots find what
// the drivers left.
void Platform::SeedVariables(const std::vector<VariableConfig>& Variables) {
  PersistentState& Persist = Brd->Persistent();
  // The flag lives in the persistent state, so a second boot on the same MachineState skips the
  // seeding: a variable a driver changed or deleted is not brought back.
  if (Persist.VariablesSeeded) return;
  for (const VariableConfig& V : Variables)
    Fw->Nv().Variables[VariableKey{ToU16(V.Name), V.Guid}] = Variable{V.Attributes, V.Data};
  Persist.VariablesSeeded = true;
}

// Components go last to first, while the board and core they refer to still exist. The active
// pointers are cleared only if they are still this platform's, so destroying an old Platform
// leaves a newer one active.
Platform::~Platform() {
  while (!Components.empty()) Components.pop_back();
  if (ActiveCore() == Fw.get()) SetActiveCore(nullptr);
  if (ActiveBoard() == Brd.get()) SetActiveBoard(nullptr);
}

LoadedDriver Platform::LoadDriver(const DxeDriverImage& Requested) {
  // The image is held by reference and its address goes into the LoadedDriver, so whatever the
  // source returns must outlive that record.
  const DxeDriverImage& Image = gDriverImageSource != nullptr ? gDriverImageSource(Requested) : Requested;
  SetActiveBoard(Brd.get());
  SetActiveCore(Fw.get());
  if (Image.LoadImageState != nullptr) Image.LoadImageState(Image);
  return LoadedDriver{&Image, Fw->LoadImage(Image.Name)};
}

EFI_STATUS Platform::StartDriver(const LoadedDriver& Driver) {
  SetActiveBoard(Brd.get());
  SetActiveCore(Fw.get());
  // A reset inside the entry point unwinds past the assignment below and RunAs swallows it, so
  // this initial value is what the caller gets.
  EFI_STATUS Status = EFI_ABORTED;
  RunAs(Driver.Image->Name, [&] { Status = Driver.Image->Entry(Driver.Handle, Fw->ImageSystemTable(Driver.Handle)); });
  return Status;
}

EFI_STATUS Platform::LoadAndStartDriver(const DxeDriverImage& Image, LoadedDriver* Loaded) {
  LoadedDriver Driver = LoadDriver(Image);
  if (Loaded != nullptr) *Loaded = Driver;
  return StartDriver(Driver);
}

void Platform::KeepDriverServices(const LoadedDriver& Driver) {
  if (Driver.Image->KeepServiceTables != nullptr)
    Driver.Image->KeepServiceTables(Driver.Handle, Fw->ImageSystemTable(Driver.Handle));
}

// Treats the list as a plain AND: one missing protocol fails it and an empty list passes. A
// protocol held absent counts as missing even if it is installed.
bool Platform::DependenciesMet(const DxeDriverImage& Image) const {
  for (size_t I = 0; I < Image.DepexCount; ++I) {
    bool Absent = false;
    for (auto& A : Fw->AbsentProtocols) Absent = Absent || GuidEquals(A, Image.Depex[I]);
    if (Absent || Fw->Find(Image.Depex[I]) == nullptr) return false;
  }
  return true;
}

void Platform::FinishBoot() {
  if (Finished) return;
  Finished = true;
  Fw->CheckPool(true);
  // Iterates over a copy, so a hook that registers another cannot upset the loop; the late one
  // does not run. A hook calling FinishBoot again returns at once, as Finished is already set.
  auto Hooks = Brd->OnBootEnd;
  for (auto& H : Hooks) H(*Brd);
}

std::vector<std::string> Platform::Faults() const { return Brd->Faults(); }

}  // namespace sim
