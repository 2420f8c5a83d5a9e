// The Framework CPU I/O protocol, forwarding port and memory accesses to the board.
#pragma once

#include "sim/platform/platform.h"

namespace sim {

void AttachCpuIo(Platform& P);

}  // namespace sim
