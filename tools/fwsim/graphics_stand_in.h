// Stands in for the graphics output driver: after the entry points it asks the
// graphics-output policy for the lid state and the video BIOS table, as the
// real consumer does, and takes ownership of the table buffers it receives.
#pragma once

#include <cstdint>

#include "tools/fwsim/report.h"

namespace fwsim {

struct GraphicsStandIn : sim::PlatformComponent {
  bool PolicyFound = false;
  EFI_STATUS LidStatus = 0;
  bool LidWritten = false;  // GetLidState stored something
  EFI_STATUS TableStatus = 0;
  uint64_t TableAddress = 0;
  uint32_t TableSize = 0;
};

void RunGraphicsStandIn(BootContext& Ctx);

}  // namespace fwsim
