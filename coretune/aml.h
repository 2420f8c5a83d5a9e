// The AML shapes the SSDT patchers look for: opcodes, the fixed distances from
// the first byte of each patched object, and the 2-byte PkgLength encoding.
#pragma once

#include <stdint.h>

#include "coretune/acpi_tables.h"
#include "coretune/module_state.h"
#include "fwsupport/support.h"

// ---- Opcodes and prefixes ---------------------------------------------------------------------
constexpr uint8_t AML_NAME_OP = 0x08;
constexpr uint8_t AML_DWORD_PREFIX = 0x0C;
constexpr uint8_t AML_SCOPE_OP = 0x10;
constexpr uint8_t AML_PACKAGE_OP = 0x12;
constexpr uint8_t AML_OP_REGION_OP = 0x80;  // the second byte of ExtOpPrefix 0x5B, 0x80

constexpr uint32_t AmlNameSize = 4;        // one name segment
constexpr uint32_t AmlDWordConstSize = 5;  // the prefix and a 32-bit value

// 2-byte PkgLength encoding, for lengths below 4096.
constexpr uint32_t PkgLength2Limit = 4096;
constexpr uint8_t PkgLengthByte0(uint32_t Length) { return static_cast<uint8_t>(0x40 | (Length & 0x0F)); }
constexpr uint8_t PkgLengthByte1(uint32_t Length) { return static_cast<uint8_t>(Length >> 4); }
static_assert(PkgLengthByte0(333) == 0x4D && PkgLengthByte1(333) == 0x14);

// An opcode followed by a name: Name(XXXX, ...) and OperationRegion(XXXX, ...).
constexpr uint32_t NamedObjectNameOffset = 1;
constexpr uint32_t NamedObjectSize = 1 + AmlNameSize;

// Name bytes at Table[Position] (the caller has checked that they lie inside the table).
inline bool AmlNameAt(const uint8_t* Table, uint32_t Position, const char (&Name)[AmlNameSize + 1]) {
  return CompareBytes(Table + Position, Name, AmlNameSize) == 0;
}

// Opcode and Name at Position, both inside the table's End.
inline bool IsNamedObject(const uint8_t* Table, uint32_t Position, uint32_t End, uint8_t Opcode,
                          const char (&Name)[AmlNameSize + 1]) {
  return Table[Position] == Opcode && FitsInTable(Position, NamedObjectSize, End) &&
         AmlNameAt(Table, Position + NamedObjectNameOffset, Name);
}

// ---- Scope(\_PR.CPU0) in Cpu0Ist: ScopeOp, PkgLength, RootChar, DualNamePrefix, two names ----
constexpr uint32_t ScopePkgLengthOffset = 1;
constexpr uint32_t ScopeFirstNameOffset = 5;
constexpr uint32_t ScopeSecondNameOffset = 9;
constexpr uint32_t ScopeSize = ScopeSecondNameOffset + AmlNameSize;

// ---- Name(_PSS, Package) in Cpu0Ist ------------------------------------------------------------
// As the file carries it: 16 entries of 33 bytes, package PkgLength 531.
constexpr uint32_t PssFileEntries = 16;
constexpr uint32_t PssEntrySize = 33;
constexpr uint32_t PssFilePkgLength = 531;
constexpr uint32_t PssTransitionLatency = 10;
constexpr uint32_t PssBusMasterLatency = 10;

constexpr uint32_t PssPackageOpOffset = 5;
constexpr uint32_t PssPkgLengthOffset = 6;
constexpr uint32_t PssCountOffset = 8;
constexpr uint32_t PssFirstEntryOffset = 9;

// One entry: Package (one-byte PkgLength, 6 elements), then six DWordConst values.
constexpr uint8_t PssEntryPkgLength = 0x20;
constexpr uint8_t PssEntryValues = 6;
constexpr uint32_t PssEntryFirstValue = 3;  // the prefix of value 0

// The package size for Count entries: the count byte, its PkgLength and the entries.
constexpr uint32_t PssPkgLength(uint32_t Count) { return PssEntrySize * Count + 3; }
static_assert(PssPkgLength(PssFileEntries) == PssFilePkgLength);

// ---- Name(SSDT, Package) and OperationRegion(PNVS, ...) in CpuSsdt ----------------------------
// Each entry: a string, then the table's address and length as DWordConst.
constexpr uint32_t SsdtPackageEntries = 4;
constexpr uint32_t SsdtPackageFirstValue = 20;  // the address of entry 0
constexpr uint32_t SsdtPackageEntryStride = 20;
constexpr uint32_t SsdtPackageLengthOffset = AmlDWordConstSize;  // from an entry's address
// From the NameOp to the end of the last entry's length.
constexpr uint32_t SsdtPackageSize =
    SsdtPackageFirstValue + (SsdtPackageEntries - 1) * SsdtPackageEntryStride + SsdtPackageLengthOffset + 4;
static_assert(SsdtPackageSize == 89);

// The tables whose addresses and lengths the "SSDT" package carries, in its order.
constexpr SsdtId SsdtPackageTables[SsdtPackageEntries] = {SsdtCpu0Ist, SsdtApIst, SsdtCpu0Cst, SsdtApCst};

constexpr uint32_t PnvsOffsetField = 7;
constexpr uint32_t PnvsLengthField = 12;
constexpr uint32_t PnvsSize = PnvsLengthField + 2;
