// SpiSmmRequest: the record in which flash commands are posted to the SMM handler.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "interfaces/uefi/base.h"

constexpr EFI_GUID SPI_SMM_REQUEST_PROTOCOL_GUID = {
    0x91BA534A, 0x8E06, 0x4CA6, {0x89, 0x15, 0x5F, 0x25, 0x8B, 0xE1, 0xDC, 0x9C}};

constexpr uint32_t SpiSmmRequestDataSize = 0x80000;

struct SpiSmmRequest {
  EFI_STATUS Status;  // preset to EFI_DEVICE_ERROR by the poster, the handler's result
  uint8_t Busy;       // 1 while a request is posted
  uint8_t OpcodeIndex;
  uint8_t PrefixOpcodeIndex;
  BOOLEAN DataCycle;
  BOOLEAN Atomic;
  BOOLEAN ShiftOut;
  uint16_t Reserved;
  uint64_t Address;
  uint32_t DataByteCount;
  uint8_t Data[SpiSmmRequestDataSize];
  uint32_t SpiRegionType;
};
static_assert(offsetof(SpiSmmRequest, Status) == 0x00);
static_assert(offsetof(SpiSmmRequest, Busy) == 0x08);
static_assert(offsetof(SpiSmmRequest, OpcodeIndex) == 0x09);
static_assert(offsetof(SpiSmmRequest, PrefixOpcodeIndex) == 0x0A);
static_assert(offsetof(SpiSmmRequest, DataCycle) == 0x0B);
static_assert(offsetof(SpiSmmRequest, Atomic) == 0x0C);
static_assert(offsetof(SpiSmmRequest, ShiftOut) == 0x0D);
static_assert(offsetof(SpiSmmRequest, Address) == 0x10);
static_assert(offsetof(SpiSmmRequest, DataByteCount) == 0x18);
static_assert(offsetof(SpiSmmRequest, Data) == 0x1C);
static_assert(offsetof(SpiSmmRequest, SpiRegionType) == 0x8001C);
static_assert(sizeof(SpiSmmRequest) == 0x80020);
