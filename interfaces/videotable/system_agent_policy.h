// The system-agent policy and its graphics record; its producer owns the
// fields before VbtAddress.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "interfaces/uefi/base.h"

constexpr EFI_GUID SYSTEM_AGENT_POLICY_PROTOCOL_GUID = {
    0x912A2913, 0x42A8, 0x45B0, {0x82, 0x2F, 0xA9, 0x4D, 0x1E, 0xAE, 0x99, 0x65}};

struct GraphicsConfig {
  uint8_t ProducerFields[8];
  uint64_t VbtAddress;
  uint32_t VbtSize;
};
static_assert(offsetof(GraphicsConfig, VbtAddress) == 8);
static_assert(offsetof(GraphicsConfig, VbtSize) == 16);

struct SystemAgentPolicyProtocol {
  uint8_t ProducerFields[32];
  GraphicsConfig* Graphics;
};
static_assert(offsetof(SystemAgentPolicyProtocol, Graphics) == 32);
