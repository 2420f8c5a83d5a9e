/* RegionMirrorProtocol: the two functions FlashMirrorDxe publishes, called in
   this order once per boot by a later component; both ignore any arguments. */
#ifndef FIRMWARE_DRIVERS_REGION_MIRROR_H_
#define FIRMWARE_DRIVERS_REGION_MIRROR_H_

#include <FirmwareDrivers/Guids.h>

typedef struct RegionMirrorProtocol {
  EFI_STATUS(EFIAPI* ProcessBackupRequest)(VOID);
  EFI_STATUS(EFIAPI* FinishBackupRequest)(VOID);
} RegionMirrorProtocol;

#endif
