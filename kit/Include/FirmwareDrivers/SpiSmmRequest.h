/* SpiSmmRequest: the record in which FlashMirrorDxe posts flash commands to the
   platform's SMM flash handler (software SMI 0x2A, data 0xA5). The protocol's
   interface is the record. */
#ifndef FIRMWARE_DRIVERS_SPI_SMM_REQUEST_H_
#define FIRMWARE_DRIVERS_SPI_SMM_REQUEST_H_

#include <FirmwareDrivers/Guids.h>

#define SPI_SMM_REQUEST_DATA_SIZE 0x80000

typedef struct SpiSmmRequest {
  EFI_STATUS Status; /* preset to EFI_DEVICE_ERROR by the poster, the handler's result */
  UINT8 Busy;        /* 1 while a request is posted */
  UINT8 OpcodeIndex;
  UINT8 PrefixOpcodeIndex;
  BOOLEAN DataCycle;
  BOOLEAN Atomic;
  BOOLEAN ShiftOut;
  UINT16 Reserved;
  UINT64 Address;
  UINT32 DataByteCount;
  UINT8 Data[SPI_SMM_REQUEST_DATA_SIZE];
  UINT32 SpiRegionType;
} SpiSmmRequest;

#endif
