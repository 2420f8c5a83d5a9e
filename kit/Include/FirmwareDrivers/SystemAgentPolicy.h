/* SystemAgentPolicyProtocol as VideoTableDxe reads it: the producer owns every
   field but the pointer at offset 32 to its graphics record, in which the
   driver writes the video BIOS table's address and size. */
#ifndef FIRMWARE_DRIVERS_SYSTEM_AGENT_POLICY_H_
#define FIRMWARE_DRIVERS_SYSTEM_AGENT_POLICY_H_

#include <FirmwareDrivers/Guids.h>

typedef struct GraphicsConfig {
  UINT8 ProducerFields[8];
  UINT64 VbtAddress;
  UINT32 VbtSize;
} GraphicsConfig;

typedef struct SystemAgentPolicyProtocol {
  UINT8 ProducerFields[32];
  GraphicsConfig* Graphics;
} SystemAgentPolicyProtocol;

#endif
