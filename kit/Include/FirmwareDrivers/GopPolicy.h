/* GopPolicyProtocol: the graphics-output policy VideoTableDxe publishes for the
   platform's graphics driver. */
#ifndef FIRMWARE_DRIVERS_GOP_POLICY_H_
#define FIRMWARE_DRIVERS_GOP_POLICY_H_

#include <FirmwareDrivers/Guids.h>

#define GOP_POLICY_PROTOCOL_REVISION 1

typedef struct GopPolicyProtocol {
  UINT32 Revision;
  UINT32 Reserved;
  EFI_STATUS(EFIAPI* GetLidState)(UINT32* LidStatus); /* always EFI_UNSUPPORTED */
  EFI_STATUS(EFIAPI* GetVideoTable)(EFI_PHYSICAL_ADDRESS* VbtAddress, UINT32* VbtSize);
} GopPolicyProtocol;

#endif
