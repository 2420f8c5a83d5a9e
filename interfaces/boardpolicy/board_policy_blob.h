// The board policy blob: a board's power-management and system-agent policy as
// BoardPolicyDxe carries it, in a raw section of its own FFS file, and
// publishes it (PmPolicyProtocol and SystemAgentPolicyProtocol). Written from a
// board profile (fwsim policy-ffs); format in docs/integration.md.
//
// Little-endian, packed, offsets pinned below. The header's Crc32 is the CRC-32
// UEFI uses (the one CalculateCrc32 computes) over the bytes after the header. A blob of another Version has another layout: a reader
// takes only the version it knows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "interfaces/coretune/pm_policy.h"
#include "interfaces/uefi/base.h"

constexpr uint32_t BoardPolicyBlobSignature = 0x4C4F5042;  // "BPOL"
constexpr uint16_t BoardPolicyBlobVersion = 1;

#pragma pack(push, 1)

struct BoardPolicyBlobHeader {
  uint32_t Signature;
  uint16_t Version;
  uint16_t Reserved;
  uint32_t Size;  // the whole blob, header included
  uint32_t Crc32;
};
static_assert(sizeof(BoardPolicyBlobHeader) == 16);

// PmPolicyProtocol.Revision and the fields PmPolicyConfig holds itself; the
// records it points to follow in the blob whole.
struct BoardPolicyPmSettings {
  uint8_t Revision;
  uint8_t ResumeSwSmiValue;
  uint8_t AdjustSign;
  uint8_t AdjustMagnitude;
  uint8_t Command09Mode;
  uint8_t Mailbox27Setting;
  uint8_t LockSettings;
  uint8_t TurboRatioLimits[4];
  uint8_t Reserved;
  uint32_t PackageCStateLimit;
  uint32_t PowerValueUnit;
  uint32_t CStateLatencyUnit[6];
  uint16_t CStateLatency[6];
};
static_assert(offsetof(BoardPolicyPmSettings, TurboRatioLimits) == 7);
static_assert(offsetof(BoardPolicyPmSettings, PackageCStateLimit) == 12);
static_assert(offsetof(BoardPolicyPmSettings, CStateLatencyUnit) == 20);
static_assert(sizeof(BoardPolicyPmSettings) == 56);

// The system-agent policy: published when Present; its graphics record
// (GraphicsConfig, with the table address and size VideoTableDxe fills in)
// when Graphics.
struct BoardPolicySaSettings {
  uint8_t Present;
  uint8_t Revision;
  uint8_t Graphics;
  uint8_t Reserved;
  uint32_t VbtSize;
  uint64_t VbtAddress;
};
static_assert(sizeof(BoardPolicySaSettings) == 16);

struct BoardPolicyBlob {
  BoardPolicyBlobHeader Header;
  BoardPolicyPmSettings Pm;
  PmFunctionEnables FunctionEnables;
  PmCustomRatioTable CustomRatios;
  PmPowerLimitSettings PowerLimits;
  PmCtdpSettings CtdpSettings;
  PmThermalSettings ThermalSettings;
  BoardPolicySaSettings Sa;
};
static_assert(offsetof(BoardPolicyBlob, Pm) == 16);
static_assert(offsetof(BoardPolicyBlob, FunctionEnables) == 72);
static_assert(offsetof(BoardPolicyBlob, CustomRatios) == 77);
static_assert(offsetof(BoardPolicyBlob, PowerLimits) == 119);
static_assert(offsetof(BoardPolicyBlob, CtdpSettings) == 157);
static_assert(offsetof(BoardPolicyBlob, ThermalSettings) == 185);
static_assert(offsetof(BoardPolicyBlob, Sa) == 201);
static_assert(sizeof(BoardPolicyBlob) == 217);

#pragma pack(pop)

// The graphics record's own fields before VbtAddress, as the policy driver fills them.
constexpr uint32_t BoardPolicyGraphicsRevision = 1;
