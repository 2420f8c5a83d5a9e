// Controller init tables and the JEDEC vendor table of the SPI part driver.
// Row k of the vendor table belongs to init table k; rows are tried in order.
#pragma once

#include "flashmirror/records.h"
#include "flashmirror/registers.h"
#include "interfaces/flashmirror/pch_spi.h"

constexpr unsigned SpiInitTableCount = 8;
constexpr uint64_t SpiBiosStartOffsetAtLoad = 0x200000;

// The eight tables differ only in the second prefix opcode, the frequency code of
// menu entry 1 and the operation of menu entry 3; the entry point builds them.
constexpr SpiInitTable MakeSpiInitTable(uint8_t Prefix1, uint32_t Menu1Frequency, uint32_t Menu3Operation) {
  return SpiInitTable{{0x06, Prefix1},
                      0,
                      {{3, 0x0E}, {Menu1Frequency, 0x03}, {3, 0x05}, {3, Menu3Operation},
                       {3, 0x0A}, {3, 0x0C}, {3, 0x01}, {3, 0x00}},
                      0,
                      0,
                      SpiBiosStartOffsetAtLoad,
                      BiosImageSize};
}

constexpr uint32_t SpiPart2MiB = 0x200000;
constexpr uint32_t SpiPart4MiB = 0x400000;
constexpr uint32_t SpiPart8MiB = 0x800000;
constexpr uint32_t SpiPart16MiB = 0x1000000;

// The devices of each row in search order, rows one after the other.
constexpr SpiDeviceRecord kSpiDevices[] = {
    // row 0, manufacturer 0xEF
    {0x40, 0x17, 0, SpiPart8MiB}, {0x40, 0x15, 0, SpiPart2MiB}, {0x40, 0x16, 0, SpiPart4MiB},
    {0x30, 0x16, 0, SpiPart4MiB}, {0x30, 0x17, 0, SpiPart8MiB}, {0x40, 0x18, 0, SpiPart16MiB},
    // row 1, 0x1F
    {0x47, 0x00, 0, SpiPart4MiB}, {0x47, 0x01, 0, SpiPart4MiB}, {0x48, 0x00, 0, SpiPart8MiB},
    // row 2, 0xC2
    {0x20, 0x15, 0, SpiPart2MiB}, {0x20, 0x16, 0, SpiPart4MiB}, {0x20, 0x17, 0, SpiPart8MiB},
    {0x20, 0x18, 0, SpiPart16MiB},
    // row 3, 0x20
    {0x71, 0x15, 0, SpiPart2MiB}, {0xBA, 0x16, 0, SpiPart4MiB}, {0xBA, 0x17, 0, SpiPart8MiB},
    {0x71, 0x16, 0, SpiPart4MiB}, {0x71, 0x17, 0, SpiPart8MiB}, {0xBA, 0x18, 0, SpiPart16MiB},
    // row 4, 0xBF
    {0x25, 0x41, 0, SpiPart2MiB}, {0x25, 0x4B, 0, SpiPart8MiB},
    // row 5, 0x1C
    {0x30, 0x15, 0, SpiPart2MiB}, {0x30, 0x16, 0, SpiPart4MiB}, {0x30, 0x17, 0, SpiPart8MiB},
    {0x30, 0x18, 0, SpiPart16MiB},
    // row 6, 0x37
    {0x30, 0x15, 0, SpiPart2MiB}, {0x30, 0x16, 0, SpiPart4MiB}, {0x40, 0x16, 0, SpiPart4MiB},
    // row 7, 0xF8
    {0x42, 0x16, 0, SpiPart4MiB},
};

constexpr SpiVendorRow kSpiVendorTable[SpiInitTableCount] = {
    {0xEF, 0, 6}, {0x1F, 6, 3}, {0xC2, 9, 4}, {0x20, 13, 6}, {0xBF, 19, 2}, {0x1C, 21, 4}, {0x37, 25, 3}, {0xF8, 28, 1},
};

constexpr bool VendorRowsCoverTheDeviceList() {
  unsigned Next = 0;
  for (const SpiVendorRow& Row : kSpiVendorTable) {
    if (Row.FirstDevice != Next) return false;
    Next += Row.DeviceCount;
  }
  return Next == sizeof(kSpiDevices) / sizeof(kSpiDevices[0]);
}
static_assert(VendorRowsCoverTheDeviceList());

// What sets each table apart: PrefixOpcode[1], menu 1's FrequencyCode and menu 3's Operation.
struct SpiInitTableVariant {
  uint8_t Prefix1;
  uint8_t Menu1Frequency;
  uint8_t Menu3Operation;
};
constexpr SpiInitTableVariant kSpiInitTableVariants[SpiInitTableCount] = {
    {0x50, 3, 0x10}, {0x06, 3, 0x04}, {0x50, 1, 0x10}, {0x06, 1, 0x04},
    {0x50, 0, 0x04}, {0x06, 3, 0x04}, {0x06, 3, 0x04}, {0x06, 3, 0x04},
};
