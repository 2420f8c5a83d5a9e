// RegionMirrorProtocol: the two functions a later caller runs in the same boot.
#pragma once

#include <stddef.h>

#include "interfaces/uefi/base.h"

constexpr EFI_GUID REGION_MIRROR_PROTOCOL_GUID = {
    0x1EE87EC4, 0x50B8, 0x45B2, {0x8D, 0x60, 0x9D, 0xC7, 0x28, 0x23, 0x34, 0x1A}};

// Both members ignore whatever arguments a caller passes.
struct RegionMirrorProtocol {
  EFI_STATUS(EFIAPI* ProcessBackupRequest)();
  EFI_STATUS(EFIAPI* FinishBackupRequest)();
};
static_assert(offsetof(RegionMirrorProtocol, ProcessBackupRequest) == 0x00);
static_assert(offsetof(RegionMirrorProtocol, FinishBackupRequest) == 0x08);
static_assert(sizeof(RegionMirrorProtocol) == 0x10);
