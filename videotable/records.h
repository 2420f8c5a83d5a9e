// Interface records of VideoTableDxe: the graphics-output policy it publishes
// and the part of the system-agent policy it fills in.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fwsupport/uefi.h"

constexpr uint32_t GopPolicyProtocolRevision = 1;

struct GopPolicyProtocol {
  uint32_t Revision;
  uint32_t Reserved;
  // No lid switch is wired to the policy: always EFI_UNSUPPORTED, nothing stored.
  EFI_STATUS(EFIAPI* GetLidState)(uint32_t* LidStatus);
  EFI_STATUS(EFIAPI* GetVideoTable)(EFI_PHYSICAL_ADDRESS* VbtAddress, uint32_t* VbtSize);
};
static_assert(offsetof(GopPolicyProtocol, Revision) == 0);
static_assert(offsetof(GopPolicyProtocol, GetLidState) == 8);
static_assert(offsetof(GopPolicyProtocol, GetVideoTable) == 16);
static_assert(sizeof(GopPolicyProtocol) == 24);

// Graphics record of the system-agent policy; its producer owns the fields
// before VbtAddress.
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

constexpr EFI_GUID GopPolicyProtocolGuid = {
    0xEC2E931B, 0x3281, 0x48A5, {0x81, 0x07, 0xDF, 0x8A, 0x8B, 0xED, 0x3C, 0x5D}};
constexpr EFI_GUID SystemAgentPolicyProtocolGuid = {
    0x912A2913, 0x42A8, 0x45B0, {0x82, 0x2F, 0xA9, 0x4D, 0x1E, 0xAE, 0x99, 0x65}};
constexpr EFI_GUID VbtFileGuid = {0x878AC2CC, 0x5343, 0x46F2, {0xB5, 0x63, 0x51, 0xF8, 0x9D, 0xAF, 0x56, 0xBA}};
