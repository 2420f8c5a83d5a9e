// Records private to FlashMirrorDxe: the interface a flash-part driver fills at
// its probe and the SPI part identification tables.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "interfaces/uefi/system_table.h"

// ---- Flash part interface (filled by a part driver's probe) -------------------------------
struct FlashPartInterface {
  EFI_STATUS (*EraseBlock)(uint64_t Address);
  EFI_STATUS (*ProgramBytes)(uint64_t Address, const uint8_t* Data, uint32_t* Length);
  BOOLEAN (*CheckErased)(uint64_t Address, BOOLEAN* Failed, EFI_STATUS* Status);
  BOOLEAN (*CheckProgrammed)(uint64_t Address, const uint8_t* Data, uint32_t Length, BOOLEAN* Failed,
                             EFI_STATUS* Status);
  void (*EnableBlockWrite)(uint64_t Address);
  void (*DisableBlockWrite)(uint64_t Address);
  void (*EnableDeviceWrite)();
  void (*DisableDeviceWrite)();
  void (*ConvertPointers)(EFI_RUNTIME_SERVICES* RuntimeServices);
};
static_assert(offsetof(FlashPartInterface, EraseBlock) == 0x00);
static_assert(offsetof(FlashPartInterface, CheckErased) == 0x10);
static_assert(offsetof(FlashPartInterface, EnableDeviceWrite) == 0x30);
static_assert(offsetof(FlashPartInterface, ConvertPointers) == 0x40);

typedef BOOLEAN (*FlashPartProbe)(uint64_t Address, const FlashPartInterface** Interface);

// ---- SPI part identification ---------------------------------------------------------------
struct SpiDeviceRecord {
  uint8_t IdByte2;  // second JEDEC ID byte
  uint8_t IdByte3;  // third JEDEC ID byte
  uint16_t Reserved;
  uint32_t Size;  // bytes
};
static_assert(offsetof(SpiDeviceRecord, Size) == 4);
static_assert(sizeof(SpiDeviceRecord) == 8);

// A row's devices are DeviceCount consecutive records of the device list from FirstDevice.
struct SpiVendorRow {
  uint8_t ManufacturerId;
  uint8_t FirstDevice;
  uint8_t DeviceCount;
};
