// UEFI variables a board holds at first power-on (profile key "variables").
#pragma once

#include "sim/platform/platform.h"

namespace sim {

void AttachProfileVariables(Platform& P);

}  // namespace sim
