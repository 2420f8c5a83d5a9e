// Firmware file system (FFS) files and sections as a firmware volume stores
// them: headers, integrity checks, state bits, section walk. Builders for the
// simulated volumes and the parser that serves them share these definitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "interfaces/uefi/base.h"

namespace sim::ffs {

// ---- File header --------------------------------------------------------------------
struct FileHeader {
  EFI_GUID Name;
  uint8_t HeaderChecksum;  // IntegrityCheck.Checksum.Header
  uint8_t FileChecksum;    // IntegrityCheck.Checksum.File
  uint8_t Type;
  uint8_t Attributes;
  uint8_t Size[3];  // whole file, header included; 0 for a large file
  uint8_t State;
};
static_assert(sizeof(FileHeader) == 24);
static_assert(offsetof(FileHeader, HeaderChecksum) == 16);
static_assert(offsetof(FileHeader, Type) == 18);
static_assert(offsetof(FileHeader, Attributes) == 19);
static_assert(offsetof(FileHeader, Size) == 20);
static_assert(offsetof(FileHeader, State) == 23);

struct FileHeader2 {
  FileHeader Common;
  uint64_t ExtendedSize;  // large files (FFS_ATTRIB_LARGE_FILE)
};
static_assert(sizeof(FileHeader2) == 32);
static_assert(offsetof(FileHeader2, ExtendedSize) == 24);

// File types.
constexpr uint8_t FileTypeRaw = 0x01;
constexpr uint8_t FileTypeFreeform = 0x02;
constexpr uint8_t FileTypeDriver = 0x07;
constexpr uint8_t FileTypeApplication = 0x09;
constexpr uint8_t FileTypePad = 0xF0;

// File attributes.
constexpr uint8_t AttribLargeFile = 0x01;
constexpr uint8_t AttribDataAlignment2 = 0x02;
constexpr uint8_t AttribFixed = 0x04;
constexpr uint8_t AttribDataAlignmentMask = 0x38;  // bits 5:3
constexpr uint8_t AttribChecksum = 0x40;

// File checksum when the data is not checksummed.
constexpr uint8_t FixedFileChecksum = 0xAA;

// State bits as they read with erase polarity 0; a volume with erase polarity 1
// stores them inverted. The highest bit set is the file's state.
constexpr uint8_t StateHeaderConstruction = 0x01;
constexpr uint8_t StateHeaderValid = 0x02;
constexpr uint8_t StateDataValid = 0x04;
constexpr uint8_t StateMarkedForUpdate = 0x08;
constexpr uint8_t StateDeleted = 0x10;
constexpr uint8_t StateHeaderInvalid = 0x20;
// A completely written file.
constexpr uint8_t StateWritten = StateHeaderConstruction | StateHeaderValid | StateDataValid;

// Framework / PI file attributes reported by ReadFile.
constexpr uint32_t FvFileAttribAlignmentMask = 0x1F;  // log2 of the data alignment
constexpr uint32_t FvFileAttribFixed = 0x100;

// ---- Section header -------------------------------------------------------------------
struct SectionHeader {
  uint8_t Size[3];  // whole section, header included; 0xFFFFFF for an extended size
  uint8_t Type;
};
static_assert(sizeof(SectionHeader) == 4);

struct SectionHeader2 {
  SectionHeader Common;
  uint32_t ExtendedSize;
};
static_assert(sizeof(SectionHeader2) == 8);
static_assert(offsetof(SectionHeader2, ExtendedSize) == 4);

constexpr uint32_t SectionSizeExtended = 0xFFFFFF;
constexpr size_t SectionAlignment = 4;  // each section header starts on a 4-byte boundary
constexpr size_t FileAlignment = 8;     // each file header in a volume starts on an 8-byte boundary

// ---- Building -----------------------------------------------------------------------------
// One section: header (extended when the size needs it) and data.
std::vector<uint8_t> BuildSection(uint8_t Type, const std::vector<uint8_t>& Data);
// Sections laid out one after another with the 4-byte alignment between them.
std::vector<uint8_t> JoinSections(const std::vector<std::vector<uint8_t>>& Sections);
// A complete file in the written state (erase polarity 0 form, as a packaging
// tool writes it). A large-file header is used when the size needs it or when
// ForceLarge is set. Checksummed sets AttribChecksum and the data checksum.
std::vector<uint8_t> BuildFile(const EFI_GUID& Name, uint8_t Type, uint8_t Attributes, const std::vector<uint8_t>& Data,
                               bool Checksummed = true, bool ForceLarge = false);

// ---- Parsing ---------------------------------------------------------------------------------
struct FileInfo {
  EFI_GUID Name;
  uint8_t Type;
  uint8_t Attributes;
  uint8_t State;      // highest state bit, after erase polarity is applied
  size_t Offset;      // of the header within the volume image
  size_t HeaderSize;  // 24 or 32
  uint64_t Size;      // whole file, header included
  bool DataChecksumOk;
  bool Live() const { return State == StateDataValid || State == StateMarkedForUpdate; }
  uint64_t DataSize() const { return Size - HeaderSize; }
};

struct SectionInfo {
  uint8_t Type;
  size_t DataOffset;  // within the file data (after the file header)
  size_t DataSize;
};

// Sum of a header with the file checksum and the state taken as zero: 0 when intact.
uint8_t HeaderSum(const uint8_t* Header, size_t HeaderSize);

// Walks the files of a volume image from its start, 8-byte aligned, until free
// (erased) space or the end. A header still under construction or marked invalid
// is stepped over; any other header with a bad checksum or an impossible size
// ends the walk as corrupt.
struct VolumeWalk {
  std::vector<FileInfo> Files;  // every intact header, in volume order, live or not
  bool Corrupt = false;         // the walk stopped at a damaged header rather than free space
  size_t EndOffset = 0;         // where the walk stopped
};
VolumeWalk WalkVolume(const std::vector<uint8_t>& Image, bool ErasePolarity);

struct SectionWalk {
  std::vector<SectionInfo> Sections;
  bool Malformed = false;  // a section header overran the file or had an impossible size
};
// The sections of a file's data, at the top level (encapsulations are not opened).
SectionWalk WalkSections(const uint8_t* Data, size_t Size);

// FFS attributes to the file attributes ReadFile reports.
uint32_t FvFileAttributes(uint8_t FfsAttributes);

}  // namespace sim::ffs
