// ACPI table layouts the driver reads and writes, their little-endian fields,
// and the SSDT buffers shared by the steps that read, patch and install them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "coretune/module_state.h"
#include "interfaces/framework/firmware_volume.h"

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

// ---- Little-endian fields and the header ----------------------------------------------------

inline uint32_t ReadLe32(const uint8_t* P) {
  return static_cast<uint32_t>(P[0]) | static_cast<uint32_t>(P[1]) << 8 | static_cast<uint32_t>(P[2]) << 16 |
         static_cast<uint32_t>(P[3]) << 24;
}

inline void WriteLe32(uint8_t* P, uint32_t Value) {
  for (unsigned I = 0; I < 4; ++I) P[I] = static_cast<uint8_t>(Value >> (8 * I));
}

inline void WriteLe16(uint8_t* P, uint16_t Value) {
  P[0] = static_cast<uint8_t>(Value);
  P[1] = static_cast<uint8_t>(Value >> 8);
}

inline uint32_t TableLength(const uint8_t* Table) { return ReadLe32(Table + offsetof(AcpiTableHeader, Length)); }

inline void SetTableLength(uint8_t* Table, uint32_t Length) {
  WriteLe32(Table + offsetof(AcpiTableHeader, Length), Length);
}

// Whether Size bytes from Position end within End.
inline bool FitsInTable(uint32_t Position, uint32_t Size, uint32_t End) {
  return Position <= End && Size <= End - Position;
}

// Makes the Length bytes of Table sum to zero through the byte at Offset (an
// offset outside the table is not written).
void SetTableChecksum(uint8_t* Table, uint32_t Length, uint32_t Offset);

// ---- The nine SSDT buffers ------------------------------------------------------------------

// The volume that holds the processor SSDT file.
EFI_STATUS LocateSsdtVolume(EFI_FIRMWARE_VOLUME_PROTOCOL** Volume);
// Reads the raw sections of the file into their buffers, Cpu0Ist patched at
// once, until ReadSection answers an error, then checks that every table this
// boot needs was read (EFI_NOT_FOUND when not). A malformed section stops the
// step with its status. A section that cannot be read ends the list as the last
// one does; it may have held any table, so the tables the policy asks for
// (Zentrill, CtdpB) count as needed then too, and a missing one stops the step
// with that section's error.
EFI_STATUS ReadSsdtFile(EFI_FIRMWARE_VOLUME_PROTOCOL* Volume);
// Whether every table this boot's features need was read; with PolicyTables,
// the tables the policy asks for as well.
bool HasNeededSsdts(bool PolicyTables);
// Takes Table as the buffer of Id and records where it lies and how long it is.
void HoldSsdt(SsdtId Id, uint8_t* Table);
// Frees the buffer of Id; its address and Length stay recorded.
void ReleaseSsdt(SsdtId Id);
