// Firmware volumes and the sections inside files, read and laid out again by
// the packaging tools: the walk over a volume's files, a volume laid out anew
// with files replaced or added (pad files for alignment, the state bytes and
// the free space in the volume's erase polarity), and a file's sections.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "interfaces/pi/ffs.h"
#include "tools/ffs/ffstool.h"

namespace ffstool {

using Bytes = std::vector<uint8_t>;

// A structure that cannot be read, or a change that cannot be made; the text
// is one sentence for the user.
struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct VolumeFile {
  size_t Offset;  // of the header within the volume
  size_t HeaderSize;
  uint64_t Size;  // whole file, header included
  EFI_GUID Name;
  uint8_t Type;
  uint8_t Attributes;
  uint8_t State;  // as it reads with erase polarity 0
  bool Pad() const { return Type == EFI_FV_FILETYPE_FFS_PAD; }
  // Written completely and neither deleted nor marked invalid.
  bool Live() const;
};

struct Volume {
  uint64_t Length;
  EFI_GUID FileSystem;
  bool ErasePolarity;
  size_t FilesStart;  // where the first file header lies (after the extended header)
  size_t UsedEnd;     // 8-byte aligned end of the last file; free space from here
  std::vector<VolumeFile> Files;
  uint8_t Erased() const { return ErasePolarity ? 0xFF : 0x00; }
  bool LargeFiles() const { return GuidEquals(FileSystem, EFI_FIRMWARE_FILE_SYSTEM3_GUID); }
};

// A volume header at Data that a walk can trust: signature, revision, header
// checksum, a length within Size and a file system of FFS files.
bool LooksLikeVolume(const uint8_t* Data, size_t Size);

// The files of the volume at Data; FormatError for a damaged header, a file
// running past the volume, or anything but the erase value in the free space.
Volume ParseVolume(const uint8_t* Data, size_t Size);

// The volume laid out again: each of Replacements takes the place of the file
// at its index, Additions follow the last file (before a volume top file, which
// stays at the end). The new files are complete FFS files in either polarity's
// form; they get the volume's. The bytes before the first change stay as they
// were; from there on, pad files are made again where a file's data alignment
// needs one. FormatError when the files do not fit or a fixed file would move.
struct Replacement {
  size_t Index;
  Bytes File;
};
struct Placement {
  size_t Offset;    // of the file's header in the new volume
  uint64_t Size;    // of the file
  uint64_t Padding;  // of the pad file laid before it, 0 without one
};
Bytes LayOutVolume(const uint8_t* Original, const Volume& Parsed, const std::vector<Replacement>& Replacements,
                   const std::vector<Bytes>& Additions, std::vector<Placement>* NewFiles);

// A file as found in a volume or given to a tool: the state it reads as with
// erase polarity 0 (a stored byte with bit 7 set is the inverted form).
uint8_t CanonicalState(uint8_t StoredState);

// A file with new data: the header's size (a large-file header when needed and
// Large allows it), header checksum and data checksum (when it has one) made
// again; the state is kept. FormatError when the data needs a large file and
// Large is false.
Bytes RebuildFile(const uint8_t* Header, const Bytes& Data, bool Large);

// ---- Sections ---------------------------------------------------------------------------------
struct SectionSpan {
  uint8_t Type;
  size_t Offset;  // of the section header within the data walked
  size_t HeaderSize;
  size_t Size;  // whole section
};
// The sections one after another (4-byte aligned) in Size bytes; FormatError
// for a header that overruns them.
std::vector<SectionSpan> ParseSections(const uint8_t* Data, size_t Size);
// Data with the section at Index replaced by Section; the sections after it
// are moved to keep their 4-byte alignment.
Bytes ReplaceSection(const uint8_t* Data, const std::vector<SectionSpan>& Sections, size_t Index, const Bytes& Section);

// A GUID-defined section's fields and where its data starts (from the
// section's first byte); FormatError when they do not fit.
struct GuidedSection {
  EFI_GUID Guid;
  uint16_t DataOffset;
  uint16_t Attributes;
};
GuidedSection ReadGuidedSection(const uint8_t* Section, const SectionSpan& Span);
// A GUID-defined section around Data, for BuildSection (which gives it the
// extended header when its size needs one; the data offset counts with that).
Section GuidDefinedSection(const EFI_GUID& Guid, uint16_t Attributes, const Bytes& Data);

// The name a user-interface section of the file gives it, or "" without one.
std::string UserInterfaceName(const uint8_t* File, size_t Size);

}  // namespace ffstool
