// A profile's policy as BoardPolicyDxe's blob (interfaces/boardpolicy/board_policy_blob.h):
// the same records PmPolicyRecords and SystemAgentPolicy publish from it, so that one
// profile describes a board for the simulator and for the firmware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/platform/config.h"

namespace sim {

std::vector<uint8_t> MakeBoardPolicyBlob(const PolicyConfig& Policy,
                                         const std::optional<SystemAgentPolicyConfig>& SystemAgent);

}  // namespace sim
