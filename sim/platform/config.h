// A whole profile as typed configuration (docs/board-profiles.md): the board's
// hardware blocks (BoardConfig) and the platform components that publish the
// protocols the drivers consume, one struct each. ParsePlatformConfig reads a
// profile once; each component receives its own struct and never sees JSON.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/coretune/pm_policy.h"
#include "interfaces/uefi/base.h"
#include "sim/profile/config.h"

namespace sim {

// ---- "core" --------------------------------------------------------------------------------

// The generation of the protocols the platform publishes for the drivers: the
// older ones they consume (a core of their time), only the current ones (a core
// of today, on which ProtocolBridgeDxe installs the older ones), or both.
enum class ProtocolGeneration { Framework, Current, Both };

struct CoreConfig {
  ProtocolGeneration Protocols = ProtocolGeneration::Framework;
  bool Older() const { return Protocols != ProtocolGeneration::Current; }
  bool Current() const { return Protocols != ProtocolGeneration::Framework; }
};

// ---- "faults" ------------------------------------------------------------------------------

struct FaultsConfig {
  uint64_t FailAllocation = 0;            // the N-th pool allocation fails (0: none)
  std::vector<EFI_GUID> AbsentProtocols;  // the core does not find these
};

// ---- "policy" ------------------------------------------------------------------------------

// The records of PmPolicyProtocol as the producer lays them out; every field
// not given is 0.
struct PolicyConfig {
  uint8_t Revision = 0;
  PmFunctionEnables FunctionEnables{};
  PmCustomRatioTable CustomRatios{};
  PmPowerLimitSettings PowerLimits{};
  std::array<uint8_t, 4> TurboRatioLimits{};
  uint8_t LockSettings = 0;
  PmCtdpSettings CtdpSettings{};
  PmThermalSettings ThermalSettings{};
  // The fields PmPolicyConfig holds itself; its record pointers are set when
  // the records are published.
  PmPolicyConfig Settings{};
};

// ---- "firmware_volumes" --------------------------------------------------------------------

struct FirmwareFileConfig {
  std::vector<uint8_t> File;  // the complete FFS file, state bits in the erase-polarity-0 form
  uint8_t State = 0;          // non-zero: the state byte to store instead of the written one
  std::optional<uint64_t> ReportedSize;
  std::optional<uint32_t> AuthenticationStatus;
};

struct FirmwareVolumeConfig {
  bool ErasePolarity = true;
  bool Unobtainable = false;
  EFI_STATUS ReadFileStatus = 0;  // an error status every ReadFile returns (0: none)
  bool StaleOutputs = false;
  std::vector<FirmwareFileConfig> Files;
};

// ---- "system_agent_policy" -----------------------------------------------------------------

struct SystemAgentPolicyConfig {
  uint8_t Revision = 1;
  bool GraphicsConfig = true;  // false: the policy carries no graphics record
  uint64_t VbtAddress = 0;
  uint32_t VbtSize = 0;
};

// ---- "acpi" --------------------------------------------------------------------------------

constexpr uint32_t kAcpiAllVersions = 2 | 4 | 8;  // ACPI 1.0b, 2.0 and 3.0

struct AcpiFadtConfig {
  uint8_t Revision = 4;
  uint32_t Length = 244;
  uint32_t Versions = kAcpiAllVersions;
  uint64_t Handle = 1;
  uint16_t PLvl2Lat = 101;
  uint16_t PLvl3Lat = 1001;
};

struct AcpiDsdtConfig {
  uint32_t Versions = kAcpiAllVersions;
  uint64_t Handle = 2;
};

struct AcpiConfig {
  std::optional<AcpiFadtConfig> Fadt = AcpiFadtConfig{};  // none: the platform has no FADT
  std::optional<AcpiDsdtConfig> Dsdt = AcpiDsdtConfig{};
  // The ACPI table protocol answers a second FADT with EFI_ACCESS_DENIED.
  bool RefuseSecondFadt = false;
  // SetAcpiTable of the ACPI-support protocol removes the table behind the
  // handle, then adds the new one (instead of replacing it in place); an add
  // that fails with AddStatus (an error) leaves the table removed.
  bool RemoveThenAdd = false;
  EFI_STATUS AddStatus = 0;
};

// ---- "variables" ---------------------------------------------------------------------------

struct VariableConfig {
  std::string Name;
  EFI_GUID Guid;
  uint32_t Attributes = 7;
  std::vector<uint8_t> Data;
};

// ---- "spi", "smm", "bmc" -------------------------------------------------------------------

struct SpiConfig {
  unsigned InitRejects = 0;  // Init fails for this many calls per boot
  bool Absent = false;       // no PchSpiProtocol
};

struct SmmConfig {
  bool InSmm = false;        // InSmm answers TRUE
  bool Handler = true;       // the SMM flash handler serves its software SMI
  bool BaseProtocol = true;  // false: no SMM-base protocol
};

struct BmcConfig {
  bool Present = true;
  uint8_t FrontPanelDisables = 0;  // bits 3:0
  bool ReportsFrontPanel = true;
};

// ---- "s3" ----------------------------------------------------------------------------------

struct S3Config {
  unsigned Cycles = 0;  // sleep-resume cycles after each boot (0: only the replay check)
};

// ---- The platform --------------------------------------------------------------------------

struct PlatformConfig {
  BoardConfig Board;
  CoreConfig Core;
  FaultsConfig Faults;
  std::optional<PolicyConfig> Policy;                                // none: no PmPolicyProtocol
  std::optional<std::vector<FirmwareVolumeConfig>> FirmwareVolumes;  // none: no firmware-volume component
  std::optional<SystemAgentPolicyConfig> SystemAgentPolicy;          // none: no such protocol
  AcpiConfig Acpi;
  std::optional<std::vector<VariableConfig>> Variables;  // stored at first power-on when given
  SpiConfig Spi;
  SmmConfig Smm;
  BmcConfig Bmc;
  S3Config S3;
};

// Reads every key of a profile; throws ProfileError naming the first problem.
PlatformConfig ParsePlatformConfig(const Profile& P);

}  // namespace sim
