// The flash layout FlashMirrorDxe keeps a backup of: the four regions of the
// firmware image, where their backup copies lie, and the two marker bytes in
// the backup. Addresses are in the memory-mapped flash window below 4 GiB,
// where memory address = 0xFF000000 + flash linear address.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct BackupRegion {
  uint64_t Address;  // in the memory-mapped flash window
  uint32_t Size;
};
static_assert(offsetof(BackupRegion, Address) == 0);
static_assert(offsetof(BackupRegion, Size) == 8);

struct BackupRegionEntry {
  BackupRegion Source;       // the primary copy
  BackupRegion Destination;  // the backup, as large as the source
};

constexpr unsigned BackupRegionCount = 4;

// In the order the regions are mirrored; an all-zero entry ends the table.
inline constexpr BackupRegionEntry BackupRegionTable[BackupRegionCount + 1] = {
    {{0xFFF20000, 0xE0000}, {0xFFE20000, 0xE0000}},
    {{0xFFF00000, 0x20000}, {0xFFE00000, 0x20000}},
    {{0xFF880000, 0x280000}, {0xFFB80000, 0x280000}},
    {{0xFF450000, 0x80000}, {0xFFB00000, 0x80000}},
    {},
};

// ---- Marker bytes -----------------------------------------------------------------------
// Two bytes of the backup's first block (region 0's destination) that the
// mirror leaves erased in the copy and programs to 0x01 on their own: the first
// once that block has verified, the second once region 3's block loop has ended.
constexpr uint64_t MarkerBlockAddress = BackupRegionTable[0].Destination.Address;
constexpr uint64_t MarkerSourceBlockAddress = BackupRegionTable[0].Source.Address;
constexpr uint64_t LastRegionDestination = BackupRegionTable[3].Destination.Address;
constexpr uint32_t FirstBlockMarkerOffset = 0x70;
constexpr uint32_t LastRegionMarkerOffset = 0x71;
constexpr uint8_t MarkerValue = 0x01;  // a marker that is set; erased, it reads 0xFF
constexpr uint32_t FirstBlockMarker = 0xE20070;  // flash linear addresses
constexpr uint32_t LastRegionMarker = 0xE20071;
constexpr uint64_t MarkerLinearBase = 0xFF000000;  // the window address linear address 0 stands at
static_assert(MarkerBlockAddress == 0xFFE20000 && MarkerSourceBlockAddress == 0xFFF20000);
static_assert(LastRegionDestination == 0xFFB00000);
static_assert(MarkerBlockAddress + FirstBlockMarkerOffset == MarkerLinearBase + FirstBlockMarker);
static_assert(MarkerBlockAddress + LastRegionMarkerOffset == MarkerLinearBase + LastRegionMarker);
