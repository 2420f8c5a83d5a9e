// Shared fixture for CoreTuneDxe tests: one simulated platform per test with the
// driver image freshly loaded on it, and helpers to shape the processor and the
// policy before the driver runs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "coretune/coretune.h"
#include "generated/dxe_driver_images.h"
#include "sim/platform/boot_script.h"
#include "sim/platform/mp_services.h"
#include "sim/platform/platform.h"
#include "sim/platform/pm_policy.h"
#include "tests/common/shipped_images.h"

namespace coretune_test {

constexpr const char* kDriverImage = "CoreTuneDxe";

struct InstalledProtocol {
  EFI_HANDLE Handle;
  EFI_GUID Guid;
  void* Interface;
};

class CoreTuneFixture : public ::testing::Test {
 protected:
  // Fails the test on any board fault (an unmodelled register access, a leak,
  // a pool overrun) unless the test expects faults.
  void TearDown() override;

  // Builds the platform from a built-in profile name, or from profile text when it
  // starts with '{', and loads the driver image on it.
  void Boot(const std::string& ProfileTextOrName);
  // A built-in profile with the given JSON object merged over it, e.g.
  // BootWith(R"({"policy": {"PmFunctionEnables": {"Flags": "0x8003"}}})").
  void BootWith(const std::string& OverridesJson, const std::string& Base = sim::kDefaultProfile);

  sim::Platform& Plat();
  sim::Board& Board() { return Plat().TheBoard(); }
  sim::FirmwareCore& Core() { return Plat().Core(); }
  sim::PmPolicyRecords& Policy();  // the profile's policy; a test without one fails
  sim::BootScriptRecorder& BootScript();
  sim::MpServicesModel& Mp();

  // Runs CoreTuneDxeEntry as the loaded driver image.
  EFI_STATUS RunEntry();
  EFI_HANDLE Image() const { return Driver.Handle; }

  // For calling one operation on its own: the image keeps the service tables
  // and gCoreTune is put where the start-up leaves it before the
  // capability step (policy, a zeroed PmNvsArea, MP services, boot script).
  // Does not discover the processor; call DiscoverProcessorGlobals etc. as needed.
  PmNvsArea* PrepareDriverState();

  // Runs F as the driver image (pool buffers and installs are tagged with it).
  template <class Fn>
  void AsDriver(Fn&& F) {
    SKIP_ON_SHIPPED_IMAGES("runs routines of the driver on their own");
    sim::SetActiveBoard(&Board());
    sim::SetActiveCore(&Core());
    Plat().RunAs(kDriverImage, std::forward<Fn>(F));
  }

  // Register setup, applied directly (no rules, no write log).
  void SetMsr(uint32_t Index, uint64_t Value);  // on every thread
  void SetThreadMsr(unsigned Thread, uint32_t Index, uint64_t Value);
  uint64_t Msr(uint32_t Index, unsigned Thread = 0) const;
  void SetCpuid(uint32_t Leaf, sim::CpuidValue Value, int64_t Subleaf = -1);

  // The driver's PmNvsArea (null before start-up created it).
  PmNvsArea* Nvs() const { return NvsArea(); }
  std::vector<uint8_t> NvsBytes() const;

  // Protocols on a handle, and every protocol the driver installed, with their handles.
  std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE Handle) const;
  std::vector<InstalledProtocol> InstalledByDriver() const;
  // Live pool buffers the driver allocated.
  std::vector<sim::PoolBuffer> DriverBuffers() const;

  // Set when a test provokes board faults on purpose.
  bool ExpectFaults = false;

 private:
  std::unique_ptr<sim::Platform> Machine;
  sim::LoadedDriver Driver;
  PmNvsAreaProtocol PreparedNvsProtocol{};
};

bool HasGuid(const std::vector<EFI_GUID>& List, const EFI_GUID& Guid);

}  // namespace coretune_test
