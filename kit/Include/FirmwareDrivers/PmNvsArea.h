/* PmNvsAreaProtocol and the 83-byte PmNvsArea it leads to: what CoreTuneDxe
   leaves in ACPI NVS memory for the processor SSDTs ("PNVS" region). */
#ifndef FIRMWARE_DRIVERS_PM_NVS_AREA_H_
#define FIRMWARE_DRIVERS_PM_NVS_AREA_H_

#include <FirmwareDrivers/Guids.h>

#pragma pack(push, 1)

/* Eight packed bytes. PmCtdpLevelSetting in the policy has TarRatio before CtdpControl, the
   reverse of this order, so a block copy between the two records would swap those values. */
typedef struct PmNvsCtdpLevel {
  UINT16 PowerLimit1;
  UINT16 PowerLimit2;
  UINT8 PowerLimit1Time;
  UINT8 CtdpControl;
  UINT8 TarRatio;
  UINT8 PStateIndex;
} PmNvsCtdpLevel;

/* Packing leaves fields on odd offsets: PmFeatureFlags starts at byte 1, CtdpLevel at 17 and
   C3MwaitHint at 41. Adding or resizing a field shifts everything the SSDTs read after it. */
typedef struct PmNvsArea {
  UINT8 Revision;
  UINT32 PmFeatureFlags;
  UINT8 Reserved1;
  UINT8 TempTargetPlus5;
  UINT8 TempTargetPlus8;
  UINT8 TempTargetMinusOffset;
  UINT32 CpuSignature;
  UINT8 PStateLimitIndex;
  UINT8 CtdpCustom;
  UINT8 CtdpLevelCount;
  UINT8 CtdpBootLevel;
  PmNvsCtdpLevel CtdpLevel[3];
  UINT8 C3MwaitHint;
  UINT8 C6MwaitHint;
  UINT8 C7MwaitHint;
  UINT8 DeepCMwaitHint;
  UINT16 C3Latency;
  UINT16 C6Latency;
  UINT16 C7Latency;
  UINT16 DeepCLatency;
  UINT16 DeepCIoAddress;
  UINT16 DeepCPower;
  UINT8 ZentrillFlags;
  UINT8 Reserved2[17];
  UINT16 FixedValue1;
  UINT16 FixedValue2;
  UINT16 FixedValue3;
  UINT8 FixedValue4;
  UINT8 Reserved3;
} PmNvsArea;

#pragma pack(pop)

typedef struct PmNvsAreaProtocol {
  PmNvsArea* Area;
} PmNvsAreaProtocol;

#endif
