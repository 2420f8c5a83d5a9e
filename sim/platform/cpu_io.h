// The Framework CPU I/O protocol, forwarding port and memory accesses to the board.
#pragma once

#include "interfaces/framework/cpu_io.h"
#include "sim/platform/platform.h"

namespace sim {

struct CpuIo : PlatformComponent {
  explicit CpuIo(Platform& P);  // publishes the protocol
  EFI_CPU_IO_PROTOCOL Protocol;
};

}  // namespace sim
