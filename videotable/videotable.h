// VideoTableDxe: publishes the graphics-output policy and hands the video
// BIOS table to the system-agent policy.
#pragma once

#include "interfaces/uefi/system_table.h"
#include "interfaces/videotable/gop_policy.h"
#include "interfaces/videotable/system_agent_policy.h"

struct VideoTableState {
  GopPolicyProtocol GopPolicy;
  SystemAgentPolicyProtocol* SaPolicy;  // null when the policy was not found
};

// Zero at image load.
extern VideoTableState gVideoTable;

extern "C" EFI_STATUS EFIAPI VideoTableDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

EFI_STATUS EFIAPI GetLidState(uint32_t* LidStatus);
EFI_STATUS EFIAPI GetVideoTable(EFI_PHYSICAL_ADDRESS* VbtAddress, uint32_t* VbtSize);
