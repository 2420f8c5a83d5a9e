// The 83-byte PmNvsArea that the processor SSDTs read through their "PNVS"
// operation region, its PmFeatureFlags, and PmNvsAreaProtocol that leads to it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "interfaces/uefi/base.h"

constexpr EFI_GUID PM_NVS_AREA_PROTOCOL_GUID = {
    0xAB5A4DF4, 0xF0D7, 0x49A8, {0xBF, 0x5C, 0xF2, 0x5D, 0xA0, 0x4C, 0x25, 0x33}};

#pragma pack(push, 1)

// CtdpControl comes before TarRatio here, while PmCtdpLevelSetting in the policy has them the
// other way round. Both are 8 bytes, so a whole-record copy would compile and swap the two; copy
// field by field.
struct PmNvsCtdpLevel {
  uint16_t PowerLimit1;
  uint16_t PowerLimit2;
  uint8_t PowerLimit1Time;
  uint8_t CtdpControl;
  uint8_t TarRatio;
  uint8_t PStateIndex;
};
static_assert(sizeof(PmNvsCtdpLevel) == 8);

constexpr unsigned PmNvsCtdpLevelSlots = 3;

// Packed, so fields sit at odd offsets: PmFeatureFlags is at 1 and CpuSignature at 9. Use the
// members directly and do not form ordinary uint32_t pointers to them. The ACPI code names the
// same bytes by offset, so a change here needs the same change there.
struct PmNvsArea {
  uint8_t Revision;
  uint32_t PmFeatureFlags;
  uint8_t Reserved1;
  uint8_t TempTargetPlus5;
  uint8_t TempTargetPlus8;
  uint8_t TempTargetMinusOffset;
  uint32_t CpuSignature;
  uint8_t PStateLimitIndex;
  uint8_t CtdpCustom;
  uint8_t CtdpLevelCount;
  uint8_t CtdpBootLevel;
  // Valid indexes are 0 to 2. The slots fill bytes 17 to 40 (17 + 3 * 8 = 41), and C3MwaitHint
  // follows directly.
  PmNvsCtdpLevel CtdpLevel[PmNvsCtdpLevelSlots];
  uint8_t C3MwaitHint;
  uint8_t C6MwaitHint;
  uint8_t C7MwaitHint;
  uint8_t DeepCMwaitHint;
  uint16_t C3Latency;
  uint16_t C6Latency;
  uint16_t C7Latency;
  uint16_t DeepCLatency;
  uint16_t DeepCIoAddress;
  uint16_t DeepCPower;
  uint8_t ZentrillFlags;
  // Fills bytes 58 to 74 so that FixedValue1 stays at 75. A new field must be taken out of this
  // array, not added beside it.
  uint8_t Reserved2[17];
  uint16_t FixedValue1;
  uint16_t FixedValue2;
  uint16_t FixedValue3;
  uint8_t FixedValue4;
  uint8_t Reserved3;
};
static_assert(sizeof(PmNvsArea) == 83);
static_assert(offsetof(PmNvsArea, PmFeatureFlags) == 1);
static_assert(offsetof(PmNvsArea, TempTargetPlus5) == 6);
static_assert(offsetof(PmNvsArea, CpuSignature) == 9);
static_assert(offsetof(PmNvsArea, PStateLimitIndex) == 13);
static_assert(offsetof(PmNvsArea, CtdpCustom) == 14);
static_assert(offsetof(PmNvsArea, CtdpLevelCount) == 15);
static_assert(offsetof(PmNvsArea, CtdpBootLevel) == 16);
static_assert(offsetof(PmNvsArea, CtdpLevel[0].PowerLimit1) == 17);
static_assert(offsetof(PmNvsArea, CtdpLevel[0].CtdpControl) == 22);
static_assert(offsetof(PmNvsArea, CtdpLevel[0].TarRatio) == 23);
static_assert(offsetof(PmNvsArea, CtdpLevel[0].PStateIndex) == 24);
static_assert(offsetof(PmNvsArea, CtdpLevel[2].PStateIndex) == 40);
static_assert(offsetof(PmNvsArea, C3MwaitHint) == 41);
static_assert(offsetof(PmNvsArea, DeepCMwaitHint) == 44);
static_assert(offsetof(PmNvsArea, C3Latency) == 45);
static_assert(offsetof(PmNvsArea, DeepCLatency) == 51);
static_assert(offsetof(PmNvsArea, DeepCIoAddress) == 53);
static_assert(offsetof(PmNvsArea, DeepCPower) == 55);
static_assert(offsetof(PmNvsArea, ZentrillFlags) == 57);
static_assert(offsetof(PmNvsArea, FixedValue1) == 75);
static_assert(offsetof(PmNvsArea, FixedValue2) == 77);
static_assert(offsetof(PmNvsArea, FixedValue3) == 79);
static_assert(offsetof(PmNvsArea, FixedValue4) == 81);

#pragma pack(pop)

// PmFeatureFlags bits.
constexpr uint32_t PmfPStates = 1u << 0;
// These positions are not those of PmFunctionEnables.Flags: turbo is bit 8 here and bit 15 there.
// Policy flags must be translated one by one, never copied across.
constexpr uint32_t PmfC1 = 1u << 1;
constexpr uint32_t PmfC1E = 1u << 2;
constexpr uint32_t PmfC3 = 1u << 3;
constexpr uint32_t PmfC6 = 1u << 4;
constexpr uint32_t PmfC7 = 1u << 5;
constexpr uint32_t PmfC7Sub2 = 1u << 6;
constexpr uint32_t PmfThermalMonitor = 1u << 7;
constexpr uint32_t PmfTurbo = 1u << 8;
constexpr uint32_t PmfMultiThread = 1u << 9;
constexpr uint32_t PmfTStates = 1u << 10;
constexpr uint32_t PmfMwaitExtensions = 1u << 11;
constexpr uint32_t PmfPowerCtlBit18 = 1u << 12;
constexpr uint32_t PmfFineTStates = 1u << 13;
constexpr uint32_t PmfDeepCStates = 1u << 14;
constexpr uint32_t PmfCStateConfigBit31 = 1u << 15;
constexpr uint32_t PmfC6Sub1 = 1u << 16;
constexpr uint32_t PmfC7Sub1 = 1u << 17;
constexpr uint32_t PmfC7Sub3 = 1u << 18;
constexpr uint32_t PmfC8 = 1u << 19;
constexpr uint32_t PmfC9 = 1u << 20;
constexpr uint32_t PmfC10 = 1u << 21;
// Any C-state beyond C0 in use.
constexpr uint32_t PmfCStateMask = PmfC1 | PmfC3 | PmfC6 | PmfC7 | PmfC7Sub2;
// 0x02 + 0x08 + 0x10 + 0x20 + 0x40 = 0x7A, so renumbering one of these bits stops the build.
static_assert(PmfCStateMask == 0x7A);

// Holds the address and not a copy, so a write through Area changes the area itself.
struct PmNvsAreaProtocol {
  PmNvsArea* Area;
};
