// CPU I/O, forwarding port and memory accesses to the board: the Framework
// protocol, the current EFI_CPU_IO2_PROTOCOL or both (profile "core"), which
// share one table layout.
#pragma once

#include "interfaces/framework/cpu_io.h"
#include "interfaces/pi/cpu_io2.h"
#include "sim/platform/platform.h"

namespace sim {

struct CpuIo : PlatformComponent {
  explicit CpuIo(Platform& P);  // publishes the protocols
  EFI_CPU_IO_PROTOCOL Protocol;
  EFI_CPU_IO2_PROTOCOL Protocol2;
};

}  // namespace sim
