// BoardPolicyDxe: publishes a board's PmPolicyProtocol and
// SystemAgentPolicyProtocol from the policy blob carried in a raw section of
// its own FFS file.
#pragma once

#include "interfaces/boardpolicy/board_policy_blob.h"
#include "interfaces/coretune/pm_policy.h"
#include "interfaces/uefi/system_table.h"
#include "interfaces/videotable/system_agent_policy.h"

// The published records, in the image as every published interface of these
// drivers is; CoreTuneDxe and VideoTableDxe write into some of them.
struct BoardPolicyState {
  PmPolicyProtocol PmPolicy;
  PmPolicyConfig PmConfig;
  PmFunctionEnables FunctionEnables;
  PmCustomRatioTable CustomRatios;
  PmPowerLimitSettings PowerLimits;
  uint8_t TurboRatioLimits[4];
  uint8_t LockSettings;
  PmCtdpSettings CtdpSettings;
  PmThermalSettings ThermalSettings;
  SystemAgentPolicyProtocol SaPolicy;
  GraphicsConfig Graphics;
};

// Zero at image load.
extern BoardPolicyState gBoardPolicy;

extern "C" EFI_STATUS EFIAPI BoardPolicyDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// The raw section of the image's own file, in a pool buffer the caller frees;
// EFI_NOT_FOUND when the image was not loaded from a volume that has one.
EFI_STATUS ReadPolicySection(void** Section, UINTN* Size);
// EFI_SUCCESS for a blob of this version whose size and check hold; else
// EFI_BAD_BUFFER_SIZE (short, or sized for another layout), EFI_VOLUME_CORRUPTED
// (not a policy blob), EFI_INCOMPATIBLE_VERSION or EFI_CRC_ERROR.
EFI_STATUS CheckPolicyBlob(const void* Section, UINTN Size);
