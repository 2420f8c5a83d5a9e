// Firmware volumes and the firmware file system (FFS) files and sections in
// them, in the PI firmware-volume format: the header layouts, file types,
// attributes, state bits, the section types we read and write, and the rules
// that find a file's or a section's size and check a file header.
// Freestanding: the simulated volume, the packaging tool, the QEMU harness and
// the tests all read this one definition.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "interfaces/uefi/base.h"

// ---- Firmware volume header ----------------------------------------------------------------
struct EFI_FV_BLOCK_MAP_ENTRY {
  uint32_t NumBlocks;
  uint32_t Length;
};
static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8);

struct EFI_FIRMWARE_VOLUME_HEADER {
  uint8_t ZeroVector[16];
  EFI_GUID FileSystemGuid;
  uint64_t FvLength;
  uint32_t Signature;
  uint32_t Attributes;  // EFI_FVB2_*
  uint16_t HeaderLength;
  uint16_t Checksum;  // the header's 16-bit words sum to 0
  uint16_t ExtHeaderOffset;
  uint8_t Reserved[1];
  uint8_t Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];  // runs of blocks, ended by an all-zero entry
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 16);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 44);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 50);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 52);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 55);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56);
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64);

constexpr uint32_t EFI_FVH_SIGNATURE = 0x4856465F;  // "_FVH"
constexpr uint8_t EFI_FVH_REVISION = 2;
// The file system of volumes whose files may carry large-file headers.
constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
// The same file system, with large files (FFS_ATTRIB_LARGE_FILE) allowed.
constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM3_GUID = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

// The extended header ExtHeaderOffset leads to (volume tools usually keep it in a pad file).
struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  uint32_t ExtHeaderSize;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20);

// Volume attributes.
constexpr uint32_t EFI_FVB2_READ_DISABLED_CAP = 0x00000001;
constexpr uint32_t EFI_FVB2_READ_ENABLED_CAP = 0x00000002;
constexpr uint32_t EFI_FVB2_READ_STATUS = 0x00000004;
constexpr uint32_t EFI_FVB2_MEMORY_MAPPED = 0x00000400;
constexpr uint32_t EFI_FVB2_ERASE_POLARITY = 0x00000800;

// ---- File header ----------------------------------------------------------------------
struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  uint8_t HeaderChecksum;  // IntegrityCheck.Checksum.Header
  uint8_t FileChecksum;    // IntegrityCheck.Checksum.File
  uint8_t Type;
  uint8_t Attributes;
  uint8_t Size[3];  // whole file, header included; 0 with a large-file header
  uint8_t State;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum) == 16);
static_assert(offsetof(EFI_FFS_FILE_HEADER, FileChecksum) == 17);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Type) == 18);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Attributes) == 19);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Size) == 20);
static_assert(offsetof(EFI_FFS_FILE_HEADER, State) == 23);

// The header of a large file (FFS_ATTRIB_LARGE_FILE).
struct EFI_FFS_FILE_HEADER2 {
  EFI_FFS_FILE_HEADER Common;
  uint64_t ExtendedSize;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 32);
static_assert(offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize) == 24);

// File types.
constexpr uint8_t EFI_FV_FILETYPE_RAW = 0x01;
constexpr uint8_t EFI_FV_FILETYPE_FREEFORM = 0x02;
constexpr uint8_t EFI_FV_FILETYPE_DXE_CORE = 0x05;
constexpr uint8_t EFI_FV_FILETYPE_DRIVER = 0x07;
constexpr uint8_t EFI_FV_FILETYPE_APPLICATION = 0x09;
constexpr uint8_t EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
constexpr uint8_t EFI_FV_FILETYPE_FFS_PAD = 0xF0;

// The file that holds the reset vector; it ends at the end of its volume.
constexpr EFI_GUID EFI_FFS_VOLUME_TOP_FILE_GUID = {
    0x1BA0062E, 0xC779, 0x4582, {0x85, 0x66, 0x33, 0x6A, 0xE8, 0xF7, 0x8F, 0x09}};

// File attributes.
constexpr uint8_t FFS_ATTRIB_LARGE_FILE = 0x01;
constexpr uint8_t FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02;
constexpr uint8_t FFS_ATTRIB_FIXED = 0x04;
constexpr uint8_t FFS_ATTRIB_DATA_ALIGNMENT = 0x38;  // bits 5:3
constexpr uint8_t FFS_ATTRIB_CHECKSUM = 0x40;

// The alignment a file's data needs within its volume: bits 5:3, read from the
// larger table when FFS_ATTRIB_DATA_ALIGNMENT_2 is set.
constexpr uint32_t FfsDataAlignment(uint8_t Attributes) {
  constexpr uint32_t Small[8] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  unsigned Index = (Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3;
  return (Attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) ? (128u * 1024) << Index : Small[Index];
}
static_assert(FfsDataAlignment(0x10) == 128 && FfsDataAlignment(0x3A) == 16u * 1024 * 1024);

// The file checksum when the data is not checksummed.
constexpr uint8_t FFS_FIXED_CHECKSUM = 0xAA;

// State bits as they read with erase polarity 0; a volume with erase polarity 1
// stores them inverted. The highest bit set is the file's state.
constexpr uint8_t EFI_FILE_HEADER_CONSTRUCTION = 0x01;
constexpr uint8_t EFI_FILE_HEADER_VALID = 0x02;
constexpr uint8_t EFI_FILE_DATA_VALID = 0x04;
constexpr uint8_t EFI_FILE_MARKED_FOR_UPDATE = 0x08;
constexpr uint8_t EFI_FILE_DELETED = 0x10;
constexpr uint8_t EFI_FILE_HEADER_INVALID = 0x20;
// A completely written file, as a packaging tool leaves it.
constexpr uint8_t FfsFileStateWritten = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;

// ---- Section header ----------------------------------------------------------------------
struct EFI_COMMON_SECTION_HEADER {
  uint8_t Size[3];  // whole section, header included; 0xFFFFFF with an extended size
  uint8_t Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);
static_assert(offsetof(EFI_COMMON_SECTION_HEADER, Type) == 3);

struct EFI_COMMON_SECTION_HEADER2 {
  EFI_COMMON_SECTION_HEADER Common;
  uint32_t ExtendedSize;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8);
static_assert(offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize) == 4);

// Section types.
constexpr uint8_t EFI_SECTION_GUID_DEFINED = 0x02;
constexpr uint8_t EFI_SECTION_PE32 = 0x10;
constexpr uint8_t EFI_SECTION_DXE_DEPEX = 0x13;
constexpr uint8_t EFI_SECTION_USER_INTERFACE = 0x15;
constexpr uint8_t EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
constexpr uint8_t EFI_SECTION_RAW = 0x19;

// A GUID-defined section: after the common header (either size) the GUID that
// names its encoding, where its data starts (from the section's first byte) and
// its attributes.
struct EFI_GUID_DEFINED_SECTION_FIELDS {
  EFI_GUID SectionDefinitionGuid;
  uint16_t DataOffset;
  uint16_t Attributes;
};
static_assert(sizeof(EFI_GUID_DEFINED_SECTION_FIELDS) == 20);
constexpr uint16_t EFI_GUIDED_SECTION_PROCESSING_REQUIRED = 0x01;
constexpr uint16_t EFI_GUIDED_SECTION_AUTH_STATUS_VALID = 0x02;
// The data is an LZMA stream: 5 bytes of properties, the decoded size (u64), then the stream.
constexpr EFI_GUID LZMA_CUSTOM_DECOMPRESS_GUID = {
    0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};

// ---- Sizes and alignment ---------------------------------------------------------------------
// The largest value of a 24-bit Size field. In a section header it means the
// extended size carries the real one, so a section this large or larger is
// extended; a file larger than it needs the large-file header.
constexpr uint32_t FfsSize24Max = 0xFFFFFF;
constexpr size_t FfsFileAlignment = 8;     // each file header in a volume starts on an 8-byte boundary
constexpr size_t FfsSectionAlignment = 4;  // each section header starts on a 4-byte boundary of the file data

constexpr size_t FfsAlignUp(size_t Value, size_t Alignment) { return (Value + Alignment - 1) / Alignment * Alignment; }

// The 24-bit little-endian Size fields.
constexpr uint32_t FfsSize24(const uint8_t* Size) { return Size[0] | uint32_t(Size[1]) << 8 | uint32_t(Size[2]) << 16; }
constexpr void FfsSetSize24(uint8_t* Size, uint32_t Value) {
  Size[0] = uint8_t(Value);
  Size[1] = uint8_t(Value >> 8);
  Size[2] = uint8_t(Value >> 16);
}

constexpr uint64_t FfsReadLittleEndian(const uint8_t* Bytes, unsigned Count) {
  uint64_t Value = 0;
  for (unsigned I = Count; I-- > 0;) Value = Value << 8 | Bytes[I];
  return Value;
}

// ---- File headers -------------------------------------------------------------------------------
constexpr size_t FfsFileHeaderSize(uint8_t Attributes) {
  return (Attributes & FFS_ATTRIB_LARGE_FILE) ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
}

// The whole file's size from the bytes of its header (FfsFileHeaderSize of them).
constexpr uint64_t FfsFileSize(const uint8_t* Header) {
  if (Header[offsetof(EFI_FFS_FILE_HEADER, Attributes)] & FFS_ATTRIB_LARGE_FILE)
    return FfsReadLittleEndian(Header + offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize), 8);
  return FfsSize24(Header + offsetof(EFI_FFS_FILE_HEADER, Size));
}

constexpr uint8_t FfsSum8(const uint8_t* Bytes, size_t Count) {
  uint8_t Sum = 0;
  for (size_t I = 0; I < Count; ++I) Sum = uint8_t(Sum + Bytes[I]);
  return Sum;
}

// The header's byte sum with the file checksum and the state taken as zero: 0 when intact.
constexpr uint8_t FfsHeaderSum(const uint8_t* Header, size_t HeaderSize) {
  return uint8_t(FfsSum8(Header, HeaderSize) - Header[offsetof(EFI_FFS_FILE_HEADER, FileChecksum)] -
                 Header[offsetof(EFI_FFS_FILE_HEADER, State)]);
}

// ---- Section headers ----------------------------------------------------------------------------
struct FfsSection {
  uint8_t Type;
  size_t HeaderSize;  // 4, or 8 with the extended size
  size_t Size;        // whole section, header included
};

// The section whose header starts at Bytes, with Room bytes left in the file
// data; false when its header does not fit or its size is smaller than the
// header or runs past Room.
constexpr bool FfsReadSection(const uint8_t* Bytes, size_t Room, FfsSection* Section) {
  if (Room < sizeof(EFI_COMMON_SECTION_HEADER)) return false;
  size_t HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
  uint64_t Size = FfsSize24(Bytes);
  if (Size == FfsSize24Max) {
    HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
    if (Room < HeaderSize) return false;
    Size = FfsReadLittleEndian(Bytes + offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize), 4);
  }
  if (Size < HeaderSize || Size > Room) return false;
  *Section = FfsSection{Bytes[offsetof(EFI_COMMON_SECTION_HEADER, Type)], HeaderSize, size_t(Size)};
  return true;
}
