/* The policy blob BoardPolicyDxe carries in a raw section of its own FFS file
   (docs/integration.md): version 1, packed, little-endian. Crc32 is the UEFI
   CRC-32 (CalculateCrc32) of the Size - 16 bytes after the header. */
#ifndef FIRMWARE_DRIVERS_BOARD_POLICY_BLOB_H_
#define FIRMWARE_DRIVERS_BOARD_POLICY_BLOB_H_

#include <FirmwareDrivers/PmPolicy.h>

#define BOARD_POLICY_BLOB_SIGNATURE 0x4C4F5042u /* "BPOL" */
#define BOARD_POLICY_BLOB_VERSION 1

#pragma pack(push, 1)

typedef struct BoardPolicyBlobHeader {
  UINT32 Signature;
  UINT16 Version;
  UINT16 Reserved;
  UINT32 Size; /* the whole blob, header included */
  UINT32 Crc32;
} BoardPolicyBlobHeader;

typedef struct BoardPolicyPmSettings {
  UINT8 Revision; /* PmPolicyProtocol.Revision */
  UINT8 ResumeSwSmiValue;
  UINT8 AdjustSign;
  UINT8 AdjustMagnitude;
  UINT8 Command09Mode;
  UINT8 Mailbox27Setting;
  UINT8 LockSettings;
  UINT8 TurboRatioLimits[4];
  UINT8 Reserved;
  UINT32 PackageCStateLimit;
  UINT32 PowerValueUnit;
  UINT32 CStateLatencyUnit[6];
  UINT16 CStateLatency[6];
} BoardPolicyPmSettings;

typedef struct BoardPolicySaSettings {
  UINT8 Present; /* publish SystemAgentPolicyProtocol */
  UINT8 Revision;
  UINT8 Graphics; /* with a graphics record */
  UINT8 Reserved;
  UINT32 VbtSize;
  UINT64 VbtAddress;
} BoardPolicySaSettings;

typedef struct BoardPolicyBlob {
  BoardPolicyBlobHeader Header;
  BoardPolicyPmSettings Pm;
  PmFunctionEnables FunctionEnables;
  PmCustomRatioTable CustomRatios;
  PmPowerLimitSettings PowerLimits;
  PmCtdpSettings CtdpSettings;
  PmThermalSettings ThermalSettings;
  BoardPolicySaSettings Sa;
} BoardPolicyBlob;

#pragma pack(pop)

#endif
