/*
 * Builds one simulated platform for a test, loads the driver image on it and gives the test access
 * to both. Boot comes first; after it a test either calls RunEntry, or PrepareDriverState and then
 * single routines through AsDriver. The readers of the driver's results pick protocols and buffers
 * by the owner name recorded with them. TearDown ends the boot and turns recorded faults into test
 * failures.
 */
#include "tests/common/coretune_fixture.h"

#include <cstring>
#include <stdexcept>

#include "tests/common/shipped_images.h"

namespace coretune_test {

bool HasGuid(const std::vector<EFI_GUID>& List, const EFI_GUID& Guid) {
  for (const EFI_GUID& G : List)
    if (GuidEquals(G, Guid)) return true;
  return false;
}

void CoreTuneFixture::TearDown() {
  if (Machine) {
    // Faults are read after FinishBoot, so those recorded while the boot ends count too. Machine
    // is null when the test never called Boot.
    Machine->FinishBoot();
    if (!ExpectFaults) {
      for (const std::string& F : Machine->Faults()) ADD_FAILURE() << "board fault: " << F;
    }
  }
  Machine.reset();
}

void CoreTuneFixture::Boot(const std::string& ProfileTextOrName) {
  // The old platform goes before the new one is built, so a test may call Boot again without two
  // existing at once.
  Machine.reset();
  Driver = {};
  sim::Profile P = !ProfileTextOrName.empty() && ProfileTextOrName[0] == '{'
                       ? sim::ParseProfile(ProfileTextOrName, "<test profile>")
                       : sim::LoadProfile(ProfileTextOrName);
  Machine = std::make_unique<sim::Platform>(P);
  Driver = Machine->LoadDriver(CoreTuneDxeImage);
}

void CoreTuneFixture::BootWith(const std::string& OverridesJson, const std::string& Base) {
  sim::Json Overrides = sim::Json::parse(OverridesJson);
  // Replaces an "extends" already in the overrides. The dumped object begins with '{', which makes
  // Boot parse it as text instead of looking up a name.
  Overrides["extends"] = Base;
  Boot(Overrides.dump());
}

sim::Platform& CoreTuneFixture::Plat() {
  if (!Machine) throw std::logic_error("the test did not Boot() a platform");
  return *Machine;
}

sim::PmPolicyRecords& CoreTuneFixture::Policy() {
  sim::PmPolicyRecords* R = sim::FindPmPolicy(Plat());
  if (R == nullptr) throw std::logic_error("the profile has no \"policy\"");
  return *R;
}

sim::BootScriptRecorder& CoreTuneFixture::BootScript() {
  sim::BootScriptRecorder* R = sim::FindBootScript(Plat());
  if (R == nullptr) throw std::logic_error("no boot-script recorder");
  return *R;
}

sim::MpServicesModel& CoreTuneFixture::Mp() {
  sim::MpServicesModel* M = sim::FindMpServices(Plat());
  if (M == nullptr) throw std::logic_error("no MP services model");
  return *M;
}

EFI_STATUS CoreTuneFixture::RunEntry() { return Plat().StartDriver(Driver); }

PmNvsArea* CoreTuneFixture::PrepareDriverState() {
  SKIP_ON_SHIPPED_IMAGES("calls a routine without the entry point");
  Plat().KeepDriverServices(Driver);
  if (sim::PmPolicyRecords* R = sim::FindPmPolicy(Plat())) {
    gCoreTune.Policy = R->Protocol;
    gCoreTune.Config = R->Config;
  }
  void* Area = nullptr;
  // Allocated as the driver, so that the buffer carries its name. Area stays null when the
  // allocation fails, which the next line turns into an exception.
  AsDriver([&] { Core().Allocate(EfiACPIMemoryNVS, sizeof(PmNvsArea), &Area); });
  if (Area == nullptr) throw std::logic_error("no pool for the PmNvsArea");
  std::memset(Area, 0, sizeof(PmNvsArea));
  PreparedNvsProtocol.Area = static_cast<PmNvsArea*>(Area);
  // gCoreTune now points into this fixture, so the pointer is good only while the fixture lives.
  gCoreTune.NvsProtocol = &PreparedNvsProtocol;
  gCoreTune.MpServices =
      static_cast<FRAMEWORK_EFI_MP_SERVICES_PROTOCOL*>(Core().Find(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID));
  gCoreTune.BootScriptSave =
      static_cast<EFI_BOOT_SCRIPT_SAVE_PROTOCOL*>(Core().Find(EFI_BOOT_SCRIPT_SAVE_PROTOCOL_GUID));
  return PreparedNvsProtocol.Area;
}

void CoreTuneFixture::SetMsr(uint32_t Index, uint64_t Value) {
  for (unsigned T = 0; T < Board().ThreadCount(); ++T) Board().PokeMsr(T, Index, Value);
}

void CoreTuneFixture::SetThreadMsr(unsigned Thread, uint32_t Index, uint64_t Value) {
  Board().PokeMsr(Thread, Index, Value);
}

uint64_t CoreTuneFixture::Msr(uint32_t Index, unsigned Thread) const {
  return Machine->TheBoard().PeekMsr(Thread, Index);
}

void CoreTuneFixture::SetCpuid(uint32_t Leaf, sim::CpuidValue Value, int64_t Subleaf) {
  Board().SetCpuid(Leaf, Subleaf, Value);
}

// Returns a copy, so that bytes taken before and after a step can be compared; empty while there
// is no area.
std::vector<uint8_t> CoreTuneFixture::NvsBytes() const {
  const PmNvsArea* A = Nvs();
  if (A == nullptr) return {};
  auto* B = reinterpret_cast<const uint8_t*>(A);
  return std::vector<uint8_t>(B, B + sizeof(PmNvsArea));
}

// A handle that no record matches gives an empty list, not an error.
std::vector<EFI_GUID> CoreTuneFixture::ProtocolsOn(EFI_HANDLE Handle) const {
  std::vector<EFI_GUID> Guids;
  for (const sim::HandleRecord& H : Machine->Core().Handles())
    if (reinterpret_cast<EFI_HANDLE>(H.Id) == Handle)
      for (const sim::ProtocolEntry& E : H.Protocols) Guids.push_back(E.Guid);
  return Guids;
}

std::vector<InstalledProtocol> CoreTuneFixture::InstalledByDriver() const {
  std::vector<InstalledProtocol> List;
  for (const sim::HandleRecord& H : Machine->Core().Handles())
    for (const sim::ProtocolEntry& E : H.Protocols)
      if (E.Installer == kDriverImage) List.push_back({reinterpret_cast<EFI_HANDLE>(H.Id), E.Guid, E.Interface});
  return List;
}

std::vector<sim::PoolBuffer> CoreTuneFixture::DriverBuffers() const {
  std::vector<sim::PoolBuffer> List;
  for (auto& [Address, B] : Machine->Core().LiveBuffers())
    if (B.Owner == kDriverImage) List.push_back(B);
  return List;
}

}  // namespace coretune_test
