// PmPolicyProtocol: the power-management policy the platform fills and
// CoreTuneDxe reads (and corrects in place). Byte layouts are fixed; offsets
// are pinned below.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "interfaces/uefi/base.h"

constexpr EFI_GUID PM_POLICY_PROTOCOL_GUID = {
    0x1279E288, 0x24CD, 0x47E9, {0x96, 0xBA, 0xD7, 0xA3, 0x8C, 0x17, 0xBD, 0x64}};

#pragma pack(push, 1)

// Packing makes this 5 bytes, without padding after Flags2. The policy blob embeds the record and
// relies on that: it starts at 72 there and the ratio table follows at 77.
struct PmFunctionEnables {
  uint32_t Flags;
  uint8_t Flags2;
};

// PmFunctionEnables.Flags bits.
constexpr uint32_t EnablePStates = 1u << 0;
constexpr uint32_t EnableCStates = 1u << 1;
constexpr uint32_t EnableC1E = 1u << 2;
constexpr uint32_t EnableC3 = 1u << 3;
constexpr uint32_t EnableC6 = 1u << 4;
// The mode is a number of three bits and not a set of flags: read it as (Flags >> 5) & 7, so Flags
// of 0x60 gives 3. Testing one of the bits alone would mix up different modes.
constexpr uint32_t C7ModeShift = 5;  // bits 7:5
constexpr uint32_t EnableC6Sub1 = 1u << 8;
constexpr uint32_t EnableC7SubStates = 1u << 9;
constexpr uint32_t EnableC8 = 1u << 10;
constexpr uint32_t EnableC9 = 1u << 11;
constexpr uint32_t EnableC10 = 1u << 12;
constexpr uint32_t EnableC1AutoDemotion = 1u << 13;
constexpr uint32_t EnableC3AutoDemotion = 1u << 14;
constexpr uint32_t EnableTurbo = 1u << 15;
constexpr uint32_t EnablePowerLimit2 = 1u << 16;
constexpr uint32_t EnablePowerCtlBit18 = 1u << 17;
constexpr uint32_t EnableC1Undemotion = 1u << 21;
constexpr uint32_t EnableC3Undemotion = 1u << 22;
constexpr uint32_t EnablePkgCStateDemotion = 1u << 23;
constexpr uint32_t EnablePkgCStateUndemotion = 1u << 24;
constexpr uint32_t DisablePowerCtlBit30 = 1u << 29;
constexpr uint32_t EnableZentrill = 1u << 31;
// PmFunctionEnables.Flags2 bit 0.
constexpr uint8_t EnableCStateConfigBit31 = 1u << 0;

// 42 bytes in all, 10 before Ratios and 16 * 2 in it. Count is a full byte and can exceed the 16
// slots, so a reader has to bound it before using it as an index limit.
struct PmCustomRatioTable {
  uint8_t Count;
  uint8_t Reserved1[3];
  uint32_t Signature;
  uint16_t MaxRatio;
  uint16_t Ratios[16];
};
static_assert(offsetof(PmCustomRatioTable, Signature) == 4);
static_assert(offsetof(PmCustomRatioTable, MaxRatio) == 8);
static_assert(offsetof(PmCustomRatioTable, Ratios) == 10);

// The reserved runs carry the layout: PowerLimitLock is at 10, Reserved2 covers 11 to 22, and
// CtdpBootLevel lands on 23. Splitting a reserved run is fine as long as its total length stays
// the same.
struct PmPowerLimitSettings {
  uint16_t PowerLimit1;
  uint8_t Reserved1[2];
  uint32_t PowerLimit1Time;
  uint16_t PowerLimit2;
  uint8_t PowerLimitLock;
  uint8_t Reserved2[12];
  uint8_t CtdpBootLevel;
  uint8_t CtdpLock;
  uint8_t CtdpAcpiTable;
  uint8_t Reserved3[2];
  uint16_t PowerLimit3;
  uint8_t Reserved4[2];
  uint32_t PowerLimit3Time;
  uint8_t PowerLimit3DutyCycle;
  uint8_t PowerLimit3Lock;
};
static_assert(offsetof(PmPowerLimitSettings, PowerLimit1Time) == 4);
static_assert(offsetof(PmPowerLimitSettings, PowerLimit2) == 8);
static_assert(offsetof(PmPowerLimitSettings, PowerLimitLock) == 10);
static_assert(offsetof(PmPowerLimitSettings, CtdpBootLevel) == 23);
static_assert(offsetof(PmPowerLimitSettings, CtdpLock) == 24);
static_assert(offsetof(PmPowerLimitSettings, CtdpAcpiTable) == 25);
static_assert(offsetof(PmPowerLimitSettings, PowerLimit3) == 28);
static_assert(offsetof(PmPowerLimitSettings, PowerLimit3Time) == 32);
static_assert(offsetof(PmPowerLimitSettings, PowerLimit3DutyCycle) == 36);
static_assert(offsetof(PmPowerLimitSettings, PowerLimit3Lock) == 37);

// TarRatio is at 5 and CtdpControl at 6, the reverse of PmNvsCtdpLevel, so the two record types
// are not interchangeable.
struct PmCtdpLevelSetting {
  uint16_t PowerLimit1;
  uint16_t PowerLimit2;
  uint8_t PowerLimit1Time;
  uint8_t TarRatio;
  uint8_t CtdpControl;
  uint8_t Reserved;
};
static_assert(sizeof(PmCtdpLevelSetting) == 8);

// The record holds as many levels as the producer filled; LevelCount tells.
struct PmCtdpSettings {
  uint8_t Mode;
  // Entries of Level from this index on carry no meaning. The array has room for 3, so a larger
  // count must not be followed.
  uint8_t LevelCount;
  uint8_t BootLevel;
  uint8_t Reserved;
  PmCtdpLevelSetting Level[3];
};
static_assert(offsetof(PmCtdpSettings, Level) == 4);
static_assert(offsetof(PmCtdpSettings, Level[1].PowerLimit1) == 12);
static_assert(offsetof(PmCtdpSettings, Level[0].TarRatio) == 9);
static_assert(offsetof(PmCtdpSettings, Level[0].CtdpControl) == 10);

// The three MailboxByte fields are 32 bits wide despite their name, which makes the record 4 + 3 *
// 4 = 16 bytes.
struct PmThermalSettings {
  uint16_t Flags;
  uint8_t Reserved[2];
  uint32_t MailboxByte1;
  uint32_t MailboxByte2;
  uint32_t MailboxByte3;
};
static_assert(offsetof(PmThermalSettings, MailboxByte1) == 4);
static_assert(offsetof(PmThermalSettings, MailboxByte3) == 12);

// PmThermalSettings.Flags bits.
constexpr uint16_t PowerCtlBit0 = 1u << 0;
constexpr uint16_t EnableTStates = 1u << 1;
constexpr uint16_t PowerCtlBit21 = 1u << 2;
constexpr uint16_t PowerCtlBit24 = 1u << 3;
constexpr uint16_t PowerCtlBit22 = 1u << 4;
constexpr uint16_t ReportTempTargets = 1u << 5;
constexpr uint16_t EnableThermalMonitor = 1u << 6;
// A shift count, unlike the masks above. The field is read as (Flags >> 7) & 3, so Flags of 0x0100
// gives 2.
constexpr uint16_t MailboxByte0ModeShift = 7;  // bits 8:7

// Mixes pointers to separate records with values held in place. Whoever fills it must supply the
// pointed-to storage, keep it alive as long as the policy is published, and keep it writable,
// because corrections are written back through these pointers. The layout assumes 8-byte pointers.
struct PmPolicyConfig {
  PmFunctionEnables* FunctionEnables;
  PmCustomRatioTable* CustomRatios;
  PmPowerLimitSettings* PowerLimits;
  uint8_t ResumeSwSmiValue;
  // Pads 25 to 31 by hand, since packing turns off the compiler's own padding; it keeps the next
  // pointer at 32, on an 8-byte boundary. Reserved2 does the same for ThermalSettings at 104.
  uint8_t Reserved1[7];
  // Points to a bare byte array whose length the type does not show: index 0 is for one active
  // core, index 3 for four, and there is nothing to read past that.
  uint8_t* TurboRatioLimits;  // four bytes: 1, 2, 3, 4 active cores
  uint8_t* LockSettings;      // one byte of lock bits
  PmCtdpSettings* CtdpSettings;
  uint32_t PackageCStateLimit;
  uint32_t CStateLatencyUnit[6];
  uint16_t CStateLatency[6];
  uint8_t AdjustSign;
  uint8_t AdjustMagnitude;
  uint8_t Command09Mode;
  uint8_t Reserved2[5];
  PmThermalSettings* ThermalSettings;
  uint32_t PowerValueUnit;
  uint8_t Mailbox27Setting;
};
// These offsets are the contract between separately built producer and consumer. A mismatch would
// not show up at link time; one side would simply read the wrong field or follow a bad pointer.
static_assert(offsetof(PmPolicyConfig, CustomRatios) == 8);
static_assert(offsetof(PmPolicyConfig, PowerLimits) == 16);
static_assert(offsetof(PmPolicyConfig, ResumeSwSmiValue) == 24);
static_assert(offsetof(PmPolicyConfig, TurboRatioLimits) == 32);
static_assert(offsetof(PmPolicyConfig, LockSettings) == 40);
static_assert(offsetof(PmPolicyConfig, CtdpSettings) == 48);
static_assert(offsetof(PmPolicyConfig, PackageCStateLimit) == 56);
static_assert(offsetof(PmPolicyConfig, CStateLatencyUnit) == 60);
static_assert(offsetof(PmPolicyConfig, CStateLatency) == 84);
static_assert(offsetof(PmPolicyConfig, AdjustSign) == 96);
static_assert(offsetof(PmPolicyConfig, AdjustMagnitude) == 97);
static_assert(offsetof(PmPolicyConfig, Command09Mode) == 98);
static_assert(offsetof(PmPolicyConfig, ThermalSettings) == 104);
static_assert(offsetof(PmPolicyConfig, PowerValueUnit) == 112);
static_assert(offsetof(PmPolicyConfig, Mailbox27Setting) == 116);

// LockSettings bits.
constexpr uint8_t LockCStateConfig = 1u << 0;  // MSR 0xE2 bit 15
// The bits combine freely: a LockSettings byte of 0x05 selects the locks in MSR 0xE2 and MSR 0x1FC
// and leaves out the one in MSR 0x194.
constexpr uint8_t LockFlexRatio = 1u << 1;     // MSR 0x194 bit 20
constexpr uint8_t LockPowerCtl = 1u << 2;      // MSR 0x1FC bit 23

// One revision byte plus 15 reserved bytes put Config at 16. Config is a pointer, so everyone who
// locates the protocol shares one policy and sees corrections made by an earlier reader.
struct PmPolicyProtocol {
  uint8_t Revision;
  uint8_t Reserved[15];
  PmPolicyConfig* Config;
};
static_assert(offsetof(PmPolicyProtocol, Config) == 16);

#pragma pack(pop)
