// The producer of PmPolicyProtocol: the profile's policy laid out byte for
// byte in simulated pool memory, so that the fields the driver writes back
// land where the producer (and the report) reads them.
#pragma once

#include "interfaces/coretune/pm_policy.h"
#include "sim/platform/platform.h"

namespace sim {

struct PmPolicyRecords : PlatformComponent {
  // Lays the records out and publishes the protocol; null when the pool has no
  // memory for them (an injected allocation fault), and nothing is published.
  static std::unique_ptr<PmPolicyRecords> Publish(Platform& P, const PolicyConfig& Config);

  PmPolicyProtocol* Protocol = nullptr;
  PmPolicyConfig* Config = nullptr;
  PmFunctionEnables* FunctionEnables = nullptr;
  PmCustomRatioTable* CustomRatios = nullptr;
  PmPowerLimitSettings* PowerLimits = nullptr;
  uint8_t* TurboRatioLimits = nullptr;  // four bytes
  uint8_t* LockSettings = nullptr;      // one byte
  PmCtdpSettings* CtdpSettings = nullptr;
  PmThermalSettings* ThermalSettings = nullptr;
  EFI_HANDLE Handle = nullptr;
};

// The producer of the current boot, or null when the profile has no policy.
PmPolicyRecords* FindPmPolicy(Platform& P);
// Every field of the records by the names the profile uses.
Json PmPolicyToJson(const PmPolicyRecords& R);

}  // namespace sim
