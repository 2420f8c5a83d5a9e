// Controller init tables and the JEDEC vendor table of the SPI part driver.
// Row k of the vendor table belongs to init table k; rows are tried in order.
#pragma once

#include "flashmirror/records.h"
#include "flashmirror/registers.h"

constexpr unsigned SpiInitTableCount = 8;
constexpr uint64_t SpiBiosStartOffsetAtLoad = 0x200000;

// The eight tables differ only in the second prefix opcode, the frequency code of
// menu entry 1 and the operation of menu entry 3.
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

constexpr SpiVendorRow kSpiVendorTable[SpiInitTableCount] = {
    {0xEF, 6, {{0x40, 0x17, 0, SpiPart8MiB}, {0x40, 0x15, 0, SpiPart2MiB}, {0x40, 0x16, 0, SpiPart4MiB},
               {0x30, 0x16, 0, SpiPart4MiB}, {0x30, 0x17, 0, SpiPart8MiB}, {0x40, 0x18, 0, SpiPart16MiB}}},
    {0x1F, 3, {{0x47, 0x00, 0, SpiPart4MiB}, {0x47, 0x01, 0, SpiPart4MiB}, {0x48, 0x00, 0, SpiPart8MiB}}},
    {0xC2, 4, {{0x20, 0x15, 0, SpiPart2MiB}, {0x20, 0x16, 0, SpiPart4MiB}, {0x20, 0x17, 0, SpiPart8MiB},
               {0x20, 0x18, 0, SpiPart16MiB}}},
    {0x20, 6, {{0x71, 0x15, 0, SpiPart2MiB}, {0xBA, 0x16, 0, SpiPart4MiB}, {0xBA, 0x17, 0, SpiPart8MiB},
               {0x71, 0x16, 0, SpiPart4MiB}, {0x71, 0x17, 0, SpiPart8MiB}, {0xBA, 0x18, 0, SpiPart16MiB}}},
    {0xBF, 2, {{0x25, 0x41, 0, SpiPart2MiB}, {0x25, 0x4B, 0, SpiPart8MiB}}},
    {0x1C, 4, {{0x30, 0x15, 0, SpiPart2MiB}, {0x30, 0x16, 0, SpiPart4MiB}, {0x30, 0x17, 0, SpiPart8MiB},
               {0x30, 0x18, 0, SpiPart16MiB}}},
    {0x37, 3, {{0x30, 0x15, 0, SpiPart2MiB}, {0x30, 0x16, 0, SpiPart4MiB}, {0x40, 0x16, 0, SpiPart4MiB}}},
    {0xF8, 1, {{0x42, 0x16, 0, SpiPart4MiB}}},
};

constexpr SpiInitTable kSpiInitTablesAtLoad[SpiInitTableCount] = {
    MakeSpiInitTable(0x50, 3, 0x10), MakeSpiInitTable(0x06, 3, 0x04), MakeSpiInitTable(0x50, 1, 0x10),
    MakeSpiInitTable(0x06, 1, 0x04), MakeSpiInitTable(0x50, 0, 0x04), MakeSpiInitTable(0x06, 3, 0x04),
    MakeSpiInitTable(0x06, 3, 0x04), MakeSpiInitTable(0x06, 3, 0x04),
};
