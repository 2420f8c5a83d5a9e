/*
 * Builds the whole board configuration through one shared reader; a parser that fails throws, so
 * no partly filled BoardConfig is returned.
 */
#include "sim/profile/config.h"

#include "sim/profile/config_parsers.h"

namespace sim {

BoardConfig ParseBoardConfig(const Profile& P) {
  ProfileReader R(P);
  BoardConfig C;
  C.Cpu = ParseCpuConfig(R, P.Data);
  C.Pci = ParsePciConfig(R, P.Data);
  C.Mmio = ParseMmioConfig(R, P.Data);
  C.PcuMailbox = ParsePcuMailboxConfig(R, P.Data);
  C.Flash = ParseSpiFlashConfig(R, P.Data);
  C.Cmos = ParseCmosConfig(R, P.Data);
  return C;
}

}  // namespace sim
