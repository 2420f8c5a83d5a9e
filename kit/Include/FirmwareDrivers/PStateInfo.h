/* PStateInfoProtocol (the P-state ratio list) and the PmInitDoneProtocol marker
   (no interface), both installed by CoreTuneDxe. */
#ifndef FIRMWARE_DRIVERS_P_STATE_INFO_H_
#define FIRMWARE_DRIVERS_P_STATE_INFO_H_

#include <FirmwareDrivers/Guids.h>

/* Stores the address of the list: a count byte, then that many ratios, highest
   performance first, read in place. No protocol instance is passed. */
typedef EFI_STATUS(EFIAPI* PSTATE_GET_RATIO_LIST)(UINT8** List);

typedef struct PStateInfoProtocol {
  PSTATE_GET_RATIO_LIST GetRatioList;
} PStateInfoProtocol;

#endif
