/*
 * Turns a profile into one PlatformConfig, section by section. The board parser takes the profile
 * itself; the others share one reader and the profile's JSON, and each result lands in its own
 * member.
 */
#include "sim/platform/config.h"

#include "sim/platform/config_parsers.h"

namespace sim {

PlatformConfig ParsePlatformConfig(const Profile& P) {
  ProfileReader R(P);
  PlatformConfig C;
  C.Board = ParseBoardConfig(P);
  C.Faults = ParseFaultsConfig(R, P.Data);
  C.Policy = ParsePolicyConfig(R, P.Data);
  C.FirmwareVolumes = ParseFirmwareVolumesConfig(R, P.Data);
  C.SystemAgentPolicy = ParseSystemAgentPolicyConfig(R, P.Data);
  C.Acpi = ParseAcpiConfig(R, P.Data);
  C.Variables = ParseVariablesConfig(R, P.Data);
  C.Spi = ParseSpiConfig(R, P.Data);
  C.Smm = ParseSmmConfig(R, P.Data);
  C.Bmc = ParseBmcConfig(R, P.Data);
  C.S3 = ParseS3Config(R, P.Data);
  return C;
}

}  // namespace sim
