// ACPI table layouts and the AML shapes that the SSDT patchers work on.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "coretune/module_state.h"

#pragma pack(push, 1)
struct AcpiTableHeader {
  uint8_t Signature[4];
  uint32_t Length;
  uint8_t Revision;
  uint8_t Checksum;
  uint8_t OemId[6];
  uint8_t OemTableId[8];
  uint32_t OemRevision;
  uint32_t CreatorId;
  uint32_t CreatorRevision;
};
#pragma pack(pop)
static_assert(sizeof(AcpiTableHeader) == 36);
static_assert(offsetof(AcpiTableHeader, Length) == 4);
static_assert(offsetof(AcpiTableHeader, Checksum) == 9);
static_assert(offsetof(AcpiTableHeader, OemTableId) == 16);

constexpr uint32_t AcpiChecksumOffset = offsetof(AcpiTableHeader, Checksum);

// "FACP" as the 32-bit signature of the FADT, and its C3 latency field.
constexpr uint32_t FadtSignature = 0x50434146;
constexpr uint32_t FadtPLvl3LatOffset = 98;
constexpr uint16_t FadtC3Latency = 57;

// ACPI-support version bits searched for the FADT, in this order.
constexpr uint32_t AcpiVersion10b = 2;
constexpr uint32_t AcpiVersion20 = 4;
constexpr uint32_t AcpiVersion30 = 8;

// The nine OEM table IDs, indexed by SsdtId; shorter IDs are padded with zeros.
struct SsdtOemId {
  uint8_t Id[8];
};
constexpr SsdtOemId SsdtOemIds[SsdtCount] = {
    {{'C', 'p', 'u', 'S', 's', 'd', 't', 0}}, {{'C', 'p', 'u', '0', 'I', 's', 't', 0}},
    {{'C', 'p', 'u', '0', 'C', 's', 't', 0}}, {{'A', 'p', 'I', 's', 't', 0, 0, 0}},
    {{'A', 'p', 'C', 's', 't', 0, 0, 0}},     {{'C', 'p', 'u', '0', 'T', 's', 't', 0}},
    {{'A', 'p', 'T', 's', 't', 0, 0, 0}},     {{'Z', 'e', 'n', 't', 'r', 'i', 'l', 'l'}},
    {{'C', 't', 'd', 'p', 'B', 0, 0, 0}},
};

// _PSS as the table carries it: 16 entries of 33 bytes, package PkgLength 531.
constexpr uint32_t PssFileEntries = 16;
constexpr uint32_t PssEntrySize = 33;
constexpr uint32_t PssFilePkgLength = 531;
constexpr uint32_t PssTransitionLatency = 10;
constexpr uint32_t PssBusMasterLatency = 10;

// Byte offsets from the first byte of each patched object.
constexpr uint32_t ScopePkgLengthOffset = 1;
constexpr uint32_t PssPkgLengthOffset = 6;
constexpr uint32_t PssCountOffset = 8;
constexpr uint32_t PssFirstEntryOffset = 9;
constexpr uint32_t SsdtPackageFirstValue = 20;  // address of entry 0; its length 5 bytes later
constexpr uint32_t SsdtPackageEntryStride = 20;
constexpr uint32_t PnvsOffsetField = 7;
constexpr uint32_t PnvsLengthField = 12;

// The tables whose addresses and lengths the "SSDT" package carries, in its order.
constexpr SsdtId SsdtPackageTables[4] = {SsdtCpu0Ist, SsdtApIst, SsdtCpu0Cst, SsdtApCst};

// 2-byte PkgLength encoding, for lengths below 4096.
constexpr uint8_t PkgLengthByte0(uint32_t Length) { return static_cast<uint8_t>(0x40 | (Length & 0x0F)); }
constexpr uint8_t PkgLengthByte1(uint32_t Length) { return static_cast<uint8_t>(Length >> 4); }
static_assert(PkgLengthByte0(333) == 0x4D && PkgLengthByte1(333) == 0x14);
