// The parser of each platform component's keys, one file each (config_*.cpp);
// ParsePlatformConfig calls them in the order the platform builds its
// components. Each takes the whole merged profile and reads only its own key.
#pragma once

#include "sim/profile/config_reader.h"
#include "sim/platform/config.h"

namespace sim {

CoreConfig ParseCoreConfig(const ProfileReader& R, const Json& Profile);
FaultsConfig ParseFaultsConfig(const ProfileReader& R, const Json& Profile);
std::optional<PolicyConfig> ParsePolicyConfig(const ProfileReader& R, const Json& Profile);
std::optional<std::vector<FirmwareVolumeConfig>> ParseFirmwareVolumesConfig(const ProfileReader& R,
                                                                            const Json& Profile);
std::optional<SystemAgentPolicyConfig> ParseSystemAgentPolicyConfig(const ProfileReader& R, const Json& Profile);
AcpiConfig ParseAcpiConfig(const ProfileReader& R, const Json& Profile);
std::optional<std::vector<VariableConfig>> ParseVariablesConfig(const ProfileReader& R, const Json& Profile);
SpiConfig ParseSpiConfig(const ProfileReader& R, const Json& Profile);
SmmConfig ParseSmmConfig(const ProfileReader& R, const Json& Profile);
BmcConfig ParseBmcConfig(const ProfileReader& R, const Json& Profile);
S3Config ParseS3Config(const ProfileReader& R, const Json& Profile);

}  // namespace sim
