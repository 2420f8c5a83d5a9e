// Registers, ports and fixed flash-window addresses used by FlashMirrorDxe.
#pragma once

#include <stdint.h>

// ---- BIOS control: byte 0xDC of bus 0, device 31, function 0, reached through the
// memory-mapped configuration window at 0xF8000000.
constexpr uint64_t BIOS_CONTROL = 0xF80F80DC;
constexpr unsigned BIOS_CONTROL_WRITE_ENABLE = 0;  // BIOS write enable
constexpr unsigned BIOS_CONTROL_LOCK_ENABLE = 1;   // with bit 5: writes only from SMM
constexpr unsigned BIOS_CONTROL_SMM_WRITE_PROTECT = 5;

// ---- SPI protected ranges; the one at 0xFED1F87C is left alone.
constexpr uint64_t SPI_PROTECTED_RANGE_0 = 0xFED1F874;
constexpr uint64_t SPI_PROTECTED_RANGE_1 = 0xFED1F878;
constexpr uint64_t SPI_PROTECTED_RANGE_3 = 0xFED1F880;
constexpr uint64_t SPI_PROTECTED_RANGE_4 = 0xFED1F884;
constexpr unsigned SPI_PROTECTED_RANGE_WRITE_PROTECT = 31;

// ---- Variable MTRRs.
constexpr uint32_t MSR_IA32_MTRRCAP = 0xFE;
constexpr uint32_t MSR_IA32_MTRR_PHYSBASE0 = 0x200;  // PHYSBASEn at 0x200 + 2n
constexpr unsigned MTRRCAP_VARIABLE_COUNT_HIGH = 7;  // bits 7:0
constexpr unsigned MTRR_TYPE_HIGH = 7;               // bits 7:0 of PHYSBASEn
constexpr unsigned MTRR_BASE_MATCH_LOW = 4;          // bits 3:0 are ignored when matching the base
constexpr uint64_t MTRR_TYPE_UNCACHEABLE = 0;
constexpr uint64_t MTRR_TYPE_WRITE_PROTECT = 5;

// ---- Software SMI served by the SMM flash handler.
constexpr uint16_t SW_SMI_DATA_PORT = 0xB3;
constexpr uint16_t SW_SMI_COMMAND_PORT = 0xB2;
constexpr uint8_t SW_SMI_SPI_DATA = 0xA5;
constexpr uint8_t SW_SMI_SPI_COMMAND = 0x2A;

// ---- Extended CMOS bank and the backup request kept there.
constexpr uint16_t CMOS_EXT_INDEX_PORT = 0x72;
constexpr uint16_t CMOS_EXT_DATA_PORT = 0x73;
constexpr uint8_t CMOS_REQUEST_SIGNATURE_LOW = 0x50;
constexpr uint8_t CMOS_REQUEST_VALUE = 0x51;
constexpr uint8_t CMOS_REQUEST_SIGNATURE_HIGH = 0x52;
static_assert(CMOS_REQUEST_VALUE == CMOS_REQUEST_SIGNATURE_LOW + 1 && CMOS_REQUEST_SIGNATURE_HIGH == CMOS_REQUEST_SIGNATURE_LOW + 2);
constexpr uint8_t CMOS_SIGNATURE_LOW_VALUE = 0x55;
constexpr uint8_t CMOS_SIGNATURE_HIGH_VALUE = 0xAA;

// ---- The memory-mapped flash window and the BIOS image inside it.
constexpr uint64_t BiosImageBase = 0xFF400000;
constexpr uint32_t BiosImageSize = 0xC00000;
constexpr uint32_t FlashBlockSize = 0x10000;
constexpr uint32_t FlashSectorSize = 0x1000;
constexpr uint32_t SpiMaxEraseLength = 0x100000;

constexpr uint64_t PowerOfTwoAtLeast(uint64_t Value) {
  uint64_t Power = 1;
  while (Power < Value) Power <<= 1;
  return Power;
}
// The MTRR that covers the flash window is the one based where the BIOS image,
// rounded up to a power of two, ends at 4 GiB.
constexpr uint64_t FlashWindowBase = 0x100000000ull - PowerOfTwoAtLeast(BiosImageSize);
static_assert(FlashWindowBase == 0xFF000000);
