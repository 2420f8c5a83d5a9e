// PchSpiProtocol of the SPI host controller, its init table and opcode menu.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "interfaces/uefi/base.h"

constexpr EFI_GUID PCH_SPI_PROTOCOL_GUID = {
    0xF8B84AE6, 0x8465, 0x4F95, {0x9F, 0x0B, 0xEA, 0xAA, 0x37, 0xC6, 0x15, 0x5A}};

constexpr unsigned SpiOpcodeMenuSize = 8;

struct SpiOpcodeMenuEntry {
  uint32_t FrequencyCode;
  uint32_t Operation;
};

struct SpiInitTable {
  uint8_t PrefixOpcode[2];
  uint16_t Reserved0;
  SpiOpcodeMenuEntry OpcodeMenu[SpiOpcodeMenuSize];
  uint32_t Reserved1;
  uint64_t Reserved2;
  uint64_t BiosStartOffset;  // flash linear address of the BIOS image's first byte
  uint64_t BiosSize;
};
static_assert(offsetof(SpiInitTable, PrefixOpcode) == 0x00);
static_assert(offsetof(SpiInitTable, OpcodeMenu) == 0x04);
static_assert(offsetof(SpiInitTable, OpcodeMenu[7].Operation) == 0x40);
static_assert(offsetof(SpiInitTable, Reserved1) == 0x44);
static_assert(offsetof(SpiInitTable, Reserved2) == 0x48);
static_assert(offsetof(SpiInitTable, BiosStartOffset) == 0x50);
static_assert(offsetof(SpiInitTable, BiosSize) == 0x58);
static_assert(sizeof(SpiInitTable) == 96);

// Opcode menu entries this driver issues, and the prefix slots.
constexpr uint8_t SpiMenuReadJedecId = 0;
constexpr uint8_t SpiMenuReadStatus = 2;
constexpr uint8_t SpiMenuEraseSector = 4;
constexpr uint8_t SpiMenuProgram = 6;
constexpr uint8_t SpiMenuWriteStatus = 7;
constexpr uint8_t SpiPrefixWriteEnable = 0;
constexpr uint8_t SpiPrefixWriteStatusEnable = 1;

// Addressing of Execute: the whole flash (linear) or offsets in the BIOS image.
constexpr uint32_t SpiRegionLinear = 0;
constexpr uint32_t SpiRegionBios = 1;

struct PchSpiProtocol;
typedef EFI_STATUS(EFIAPI* PCH_SPI_INIT)(PchSpiProtocol* This, SpiInitTable* InitTable);
typedef EFI_STATUS(EFIAPI* PCH_SPI_EXECUTE)(PchSpiProtocol* This, uint8_t OpcodeIndex, uint8_t PrefixOpcodeIndex,
                                            BOOLEAN DataCycle, BOOLEAN Atomic, BOOLEAN ShiftOut, UINTN Address,
                                            uint32_t DataByteCount, uint8_t* Buffer, uint32_t SpiRegionType);
struct PchSpiProtocol {
  void* Reserved;
  PCH_SPI_INIT Init;
  PCH_SPI_EXECUTE Execute;
};
static_assert(offsetof(PchSpiProtocol, Init) == 0x08);
static_assert(offsetof(PchSpiProtocol, Execute) == 0x10);
