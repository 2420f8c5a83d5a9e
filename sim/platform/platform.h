// One simulated boot: the board, the firmware core and the platform
// components that publish the protocols the drivers consume (policy producer,
// firmware volumes, MP services, boot-script save, ACPI, SPI, IPMI, ...). The
// platform parses the profile once and builds each component from its part.
#pragma once

#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "interfaces/driver_image.h"
#include "sim/board/board.h"
#include "sim/profile/profile.h"
#include "sim/core/core.h"
#include "sim/platform/config.h"

namespace sim {

class Platform;

// Where LoadDriver takes a driver from: given the host build's description of it,
// the image to load instead (the shipped image, run in the CPU emulator). None, the
// default: the host build itself. One choice for the process, so that every tool,
// fixture and benchmark that loads drivers runs the same build.
using DriverImageSource = const DxeDriverImage& (*)(const DxeDriverImage& HostBuild);
void SetDriverImageSource(DriverImageSource Source);
DriverImageSource CurrentDriverImageSource();

// A driver image loaded on a platform.
struct LoadedDriver {
  const DxeDriverImage* Image = nullptr;
  EFI_HANDLE Handle = nullptr;
};

// A platform component: built for one boot, keeps its own state.
struct PlatformComponent {
  virtual ~PlatformComponent() = default;
};

// What survives a reset: the board's persistent state and the core's variables.
struct MachineState {
  std::shared_ptr<PersistentState> Board = std::make_shared<PersistentState>();
  std::shared_ptr<CoreNvState> Core = std::make_shared<CoreNvState>();
};

class Platform {
 public:
  // Throws ProfileError when the profile is malformed.
  explicit Platform(const Profile& P, MachineState State = {});
  // The same from P already parsed (to boot one profile many times, parsing it once).
  Platform(const Profile& P, PlatformConfig Config, MachineState State = {});
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  Board& TheBoard() { return *Brd; }
  FirmwareCore& Core() { return *Fw; }
  const Profile& BoardProfile() const { return Prof; }
  // Which generation of protocols the platform publishes (profile "core").
  const CoreConfig& Publishes() const { return CoreProtocols; }
  MachineState State() const { return Machine; }

  // The one way a driver image is loaded: it gets a freshly loaded image's state (its
  // module state and its own copy of the support state zeroed) and an image handle that
  // carries EFI_LOADED_IMAGE_PROTOCOL. The image comes from the process's source.
  LoadedDriver LoadDriver(const DxeDriverImage& Image);
  // Runs the entry point as that image. A ResetSystem inside ends the boot: returns
  // EFI_ABORTED and ResetRequested().
  EFI_STATUS StartDriver(const LoadedDriver& Driver);
  // LoadDriver, then StartDriver.
  EFI_STATUS LoadAndStartDriver(const DxeDriverImage& Image, LoadedDriver* Loaded = nullptr);
  // For a test that calls one routine of a loaded image without its entry point: the
  // image keeps the service tables, as its entry convention would.
  void KeepDriverServices(const LoadedDriver& Driver);
  // Every protocol of the image's dependency expression is installed (and not held absent).
  bool DependenciesMet(const DxeDriverImage& Image) const;
  // Runs Fn as the named image (the caller of a published protocol, for instance);
  // returns false when a reset ended the boot inside it.
  template <class Fn>
  bool RunAs(const std::string& Name, Fn&& F) {
    std::string Previous = Fw->RunningImage();
    Fw->SetRunningImage(Name);
    try {
      F();
    } catch (const SystemReset&) {
      Fw->SetRunningImage(Previous);
      return false;
    }
    Fw->SetRunningImage(Previous);
    return true;
  }
  bool ResetRequested() const { return Fw->ResetRequested; }

  // Ends the boot: pool check (red zones, leaks) and the blocks' end-of-boot hooks.
  void FinishBoot();
  // Board faults and core faults together.
  std::vector<std::string> Faults() const;

  // The component of type T (null when this boot has none).
  template <class T>
  T* Find() {
    for (auto& [Type, C] : Components)
      if (Type == typeid(T)) return static_cast<T*>(C.get());
    return nullptr;
  }
  // Adds a component (a tool's own, for instance); one of the same type is replaced.
  template <class T>
  T& Add(std::unique_ptr<T> C) {
    T& Ref = *C;
    for (auto& [Type, Existing] : Components)
      if (Type == typeid(T)) {
        Existing = std::move(C);
        return Ref;
      }
    Components.emplace_back(typeid(T), std::move(C));
    return Ref;
  }

 private:
  void BuildComponents(const PlatformConfig& Config);
  void SeedVariables(const std::vector<VariableConfig>& Variables);

  Profile Prof;
  CoreConfig CoreProtocols;
  MachineState Machine;
  std::unique_ptr<Board> Brd;
  std::unique_ptr<FirmwareCore> Fw;
  // In the order they were built (protocols are installed in that order).
  std::vector<std::pair<std::type_index, std::unique_ptr<PlatformComponent>>> Components;
  bool Finished = false;
};

}  // namespace sim
