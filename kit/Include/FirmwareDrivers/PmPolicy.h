/* PmPolicyProtocol: the power-management policy a board publishes and
   CoreTuneDxe reads and corrects in place, so the records must be writable.
   Byte layouts are fixed (packed, little-endian). */
#ifndef FIRMWARE_DRIVERS_PM_POLICY_H_
#define FIRMWARE_DRIVERS_PM_POLICY_H_

#include <FirmwareDrivers/Guids.h>

#pragma pack(push, 1)

/* Packed to five bytes, so Flags2 sits at offset 4 with no padding after it. */
typedef struct PmFunctionEnables {
  UINT32 Flags; /* PM_ENABLE_* bits */
  UINT8 Flags2; /* bit 0: keep CStateConfigBit31 */
} PmFunctionEnables;

#define PM_ENABLE_P_STATES 0x00000001u
#define PM_ENABLE_C_STATES 0x00000002u
#define PM_ENABLE_C1E 0x00000004u
#define PM_ENABLE_C3 0x00000008u
#define PM_ENABLE_C6 0x00000010u
/* A three-bit number rather than three flags: (Flags >> 5) & 7 extracts it, so Flags 0x60 holds
   mode 3. */
#define PM_C7_MODE_SHIFT 5 /* bits 7:5 */
#define PM_ENABLE_C6_SUB1 0x00000100u
#define PM_ENABLE_C7_SUB_STATES 0x00000200u
#define PM_ENABLE_C8 0x00000400u
#define PM_ENABLE_C9 0x00000800u
#define PM_ENABLE_C10 0x00001000u
#define PM_ENABLE_C1_AUTO_DEMOTION 0x00002000u
#define PM_ENABLE_C3_AUTO_DEMOTION 0x00004000u
#define PM_ENABLE_TURBO 0x00008000u
#define PM_ENABLE_POWER_LIMIT2 0x00010000u
#define PM_ENABLE_POWER_CTL_BIT18 0x00020000u
#define PM_ENABLE_C1_UNDEMOTION 0x00200000u
#define PM_ENABLE_C3_UNDEMOTION 0x00400000u
#define PM_ENABLE_PKG_C_STATE_DEMOTION 0x00800000u
#define PM_ENABLE_PKG_C_STATE_UNDEMOTION 0x01000000u
#define PM_DISABLE_POWER_CTL_BIT30 0x20000000u
#define PM_ENABLE_ZENTRILL 0x80000000u

/* Ratios starts at offset 10 and the table takes 42 bytes. The array has room for 16 ratios, which
   is the bound on Count. */
typedef struct PmCustomRatioTable {
  UINT8 Count; /* used when 2 or more; written back as 16 when larger */
  UINT8 Reserved1[3];
  UINT32 Signature;
  UINT16 MaxRatio;
  UINT16 Ratios[16]; /* highest first */
} PmCustomRatioTable;

/* The reserved runs hold later fields at their offsets: PowerLimit1Time at 4, CtdpBootLevel at 23,
   PowerLimit3 at 28, and 38 bytes in all. */
typedef struct PmPowerLimitSettings {
  UINT16 PowerLimit1;
  UINT8 Reserved1[2];
  UINT32 PowerLimit1Time;
  UINT16 PowerLimit2;
  UINT8 PowerLimitLock;
  UINT8 Reserved2[12];
  UINT8 CtdpBootLevel;
  UINT8 CtdpLock;
  UINT8 CtdpAcpiTable;
  UINT8 Reserved3[2];
  UINT16 PowerLimit3;
  UINT8 Reserved4[2];
  UINT32 PowerLimit3Time;
  UINT8 PowerLimit3DutyCycle;
  UINT8 PowerLimit3Lock;
} PmPowerLimitSettings;

typedef struct PmCtdpLevelSetting {
  UINT16 PowerLimit1;
  UINT16 PowerLimit2;
  UINT8 PowerLimit1Time;
  UINT8 TarRatio;
  UINT8 CtdpControl;
  UINT8 Reserved;
} PmCtdpLevelSetting;

/* A four-byte header and three 8-byte levels, 28 bytes in all; a valid index into Level is 0 to 2. */
typedef struct PmCtdpSettings {
  UINT8 Mode;
  UINT8 LevelCount;
  UINT8 BootLevel;
  UINT8 Reserved;
  PmCtdpLevelSetting Level[3];
} PmCtdpSettings;

typedef struct PmThermalSettings {
  UINT16 Flags;
  UINT8 Reserved[2];
  UINT32 MailboxByte1;
  UINT32 MailboxByte2;
  UINT32 MailboxByte3;
} PmThermalSettings;

/* With 8-byte pointers, TurboRatioLimits lies at offset 32, CtdpSettings at 48 and ThermalSettings
   at 104, and the record ends after 117 bytes. The pointers lead to separate records, so a
   correction made through one changes the record the board published, not a copy. */
typedef struct PmPolicyConfig {
  PmFunctionEnables* FunctionEnables;
  PmCustomRatioTable* CustomRatios;
  PmPowerLimitSettings* PowerLimits;
  UINT8 ResumeSwSmiValue;
  UINT8 Reserved1[7];
  UINT8* TurboRatioLimits; /* four bytes: 1, 2, 3, 4 active cores */
  UINT8* LockSettings;     /* one byte of PM_LOCK_* bits */
  PmCtdpSettings* CtdpSettings;
  UINT32 PackageCStateLimit;
  UINT32 CStateLatencyUnit[6];
  UINT16 CStateLatency[6];
  UINT8 AdjustSign;
  UINT8 AdjustMagnitude;
  UINT8 Command09Mode;
  UINT8 Reserved2[5];
  PmThermalSettings* ThermalSettings;
  UINT32 PowerValueUnit;
  UINT8 Mailbox27Setting;
} PmPolicyConfig;

/* Masks for the single byte behind LockSettings. They combine by OR: 0x05 selects the C-state
   configuration and power control locks. */
#define PM_LOCK_C_STATE_CONFIG 0x01
#define PM_LOCK_FLEX_RATIO 0x02
#define PM_LOCK_POWER_CTL 0x04

/* The reserved bytes put Config at offset 16. */
typedef struct PmPolicyProtocol {
  UINT8 Revision;
  UINT8 Reserved[15];
  PmPolicyConfig* Config;
} PmPolicyProtocol;

#pragma pack(pop)

#endif
