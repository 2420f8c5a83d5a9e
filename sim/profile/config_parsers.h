// The parser of each block's keys, one file each (config_*.cpp); ParseBoardConfig
// calls them in the order the board builds its blocks. Each takes the whole
// merged profile and reads only its own key.
#pragma once

#include "sim/profile/config.h"
#include "sim/profile/config_reader.h"

namespace sim {

CpuConfig ParseCpuConfig(const ProfileReader& R, const Json& Profile);
PciConfig ParsePciConfig(const ProfileReader& R, const Json& Profile);
MmioConfig ParseMmioConfig(const ProfileReader& R, const Json& Profile);
PcuMailboxConfig ParsePcuMailboxConfig(const ProfileReader& R, const Json& Profile);
SpiFlashConfig ParseSpiFlashConfig(const ProfileReader& R, const Json& Profile);
CmosConfig ParseCmosConfig(const ProfileReader& R, const Json& Profile);

}  // namespace sim
