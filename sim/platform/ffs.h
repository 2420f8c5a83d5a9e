// Building and walking firmware file system (FFS) files and sections, on the
// layout of interfaces/pi/ffs.h: the builders for the simulated volumes and the
// parser that serves them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "interfaces/pi/ffs.h"

namespace sim::ffs {

// Framework / PI file attributes reported by ReadFile.
constexpr uint32_t FvFileAttribAlignmentMask = 0x1F;  // log2 of the data alignment
constexpr uint32_t FvFileAttribFixed = 0x100;

// ---- Building -----------------------------------------------------------------------------
// One section: header (extended when the size needs it) and data.
std::vector<uint8_t> BuildSection(uint8_t Type, const std::vector<uint8_t>& Data);
// A file's data: Leading (a raw file's own bytes, usually none), then the
// sections, each 4-byte aligned from the start of the data.
std::vector<uint8_t> JoinSections(const std::vector<std::vector<uint8_t>>& Sections,
                                  std::vector<uint8_t> Leading = {});
// A complete file in the written state (erase polarity 0 form, as a packaging
// tool writes it). A large-file header is used when the size needs it or when
// ForceLarge is set. Checksummed sets FFS_ATTRIB_CHECKSUM and the data checksum.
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
  bool Live() const { return State == EFI_FILE_DATA_VALID || State == EFI_FILE_MARKED_FOR_UPDATE; }
  uint64_t DataSize() const { return Size - HeaderSize; }
};

struct SectionInfo {
  uint8_t Type;
  size_t DataOffset;  // within the file data (after the file header)
  size_t DataSize;
};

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
