// GopPolicyProtocol: the graphics-output policy VideoTableDxe publishes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "interfaces/uefi/base.h"

constexpr EFI_GUID GOP_POLICY_PROTOCOL_GUID = {
    0xEC2E931B, 0x3281, 0x48A5, {0x81, 0x07, 0xDF, 0x8A, 0x8B, 0xED, 0x3C, 0x5D}};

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
