// The system-agent policy protocol as its producer publishes it (profile key
// "system_agent_policy"). Only the graphics record matters to the drivers.
#pragma once

#include <cstdint>

#include "interfaces/videotable/system_agent_policy.h"
#include "sim/platform/platform.h"

namespace sim {

// The producer's own layout of the graphics record: a small header, then the
// table address and size that VideoTableDxe fills in.
struct SaGraphicsRecord {
  uint32_t Revision;
  uint32_t Size;
  uint64_t VbtAddress;
  uint32_t VbtSize;
  uint32_t Reserved;
};
static_assert(offsetof(SaGraphicsRecord, VbtAddress) == offsetof(GraphicsConfig, VbtAddress));
static_assert(offsetof(SaGraphicsRecord, VbtSize) == offsetof(GraphicsConfig, VbtSize));

struct SaPolicyRecord {
  uint8_t Revision;
  uint8_t Reserved[7];
  void* PlatformConfig;  // the records below are not modelled: always null
  void* MemoryConfig;
  void* PcieConfig;
  SaGraphicsRecord* Graphics;
};
static_assert(offsetof(SaPolicyRecord, Graphics) == offsetof(SystemAgentPolicyProtocol, Graphics));

struct SystemAgentPolicy : PlatformComponent {
  SystemAgentPolicy(Platform& P, const SystemAgentPolicyConfig& Config);  // publishes the protocol
  SaPolicyRecord Policy{};
  SaGraphicsRecord Graphics{};
  // What the profile put in the graphics record, to tell a driver's write from no write.
  uint64_t InitialVbtAddress = 0;
  uint32_t InitialVbtSize = 0;
};

}  // namespace sim
