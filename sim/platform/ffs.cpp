/*
 * Builds FFS files in memory and takes volume images apart again. Going out, sections are built
 * one at a time, joined with padding and wrapped in a file header with its checksums; coming back,
 * the walkers step from header to header and list what they find. The lists hold offsets and sizes
 * within the caller's bytes, not copies of the data. A walker that meets a header it cannot follow
 * sets a flag and stops, keeping the entries found so far.
 */
#include "sim/platform/ffs.h"

#include <cstring>

namespace sim::ffs {

namespace {

// The highest state bit that is set, with the erase polarity applied.
uint8_t FileState(uint8_t Stored, bool ErasePolarity) {
  // With erase polarity 1 a state bit counts as set when it is stored as 0, so the byte is
  // inverted: 0xF8 becomes 0x07, whose highest bit is 0x04.
  uint8_t Bits = uint8_t((ErasePolarity ? ~Stored : Stored) & 0x3F);
  uint8_t Highest = 0;
  for (uint8_t Bit = 0x20; Bit != 0; Bit >>= 1)
    if (Bits & Bit) {
      Highest = Bit;
      break;
    }
  return Highest;
}

bool Erased(const uint8_t* Bytes, size_t Count, bool ErasePolarity) {
  uint8_t Erase = ErasePolarity ? 0xFF : 0x00;
  for (size_t I = 0; I < Count; ++I)
    if (Bytes[I] != Erase) return false;
  return true;
}

}  // namespace

std::vector<uint8_t> BuildSection(uint8_t Type, const std::vector<uint8_t>& Data) {
  bool Extended = Data.size() + sizeof(EFI_COMMON_SECTION_HEADER) >= FfsSize24Max;
  size_t HeaderSize = Extended ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER);
  std::vector<uint8_t> Section(HeaderSize + Data.size());
  if (Extended) {
    // The largest 24-bit value is the marker for an extended size, so a section of exactly that
    // size needs the longer header too; hence the >= above.
    FfsSetSize24(Section.data(), FfsSize24Max);
    uint32_t Size = uint32_t(Section.size());
    std::memcpy(Section.data() + offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize), &Size, sizeof Size);
  } else {
    FfsSetSize24(Section.data(), uint32_t(Section.size()));
  }
  Section[offsetof(EFI_COMMON_SECTION_HEADER, Type)] = Type;
  std::copy(Data.begin(), Data.end(), Section.begin() + HeaderSize);
  return Section;
}

std::vector<uint8_t> JoinSections(const std::vector<std::vector<uint8_t>>& Sections, std::vector<uint8_t> Leading) {
  std::vector<uint8_t> Joined = std::move(Leading);
  for (const auto& S : Sections) {
    // Padding goes in front of a section, so none follows the last one. Offsets count from the
    // start of Leading: at 4-byte alignment, a section ending at offset 5 gets three zero bytes
    // before the next.
    Joined.resize(FfsAlignUp(Joined.size(), FfsSectionAlignment), 0);
    Joined.insert(Joined.end(), S.begin(), S.end());
  }
  return Joined;
}

std::vector<uint8_t> BuildFile(const EFI_GUID& Name, uint8_t Type, uint8_t Attributes, const std::vector<uint8_t>& Data,
                               bool Checksummed, bool ForceLarge) {
  // A large file is marked by an attribute, not by a reserved size, so a size equal to the 24-bit
  // maximum still fits the short header.
  bool Large = ForceLarge || Data.size() + sizeof(EFI_FFS_FILE_HEADER) > FfsSize24Max;
  size_t HeaderSize = Large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  std::vector<uint8_t> File(HeaderSize + Data.size(), 0);
  EFI_FFS_FILE_HEADER H{};
  H.Name = Name;
  H.Type = Type;
  // The caller's values for these two bits are dropped, so that they agree with the header and
  // checksum actually written.
  H.Attributes = uint8_t(Attributes & ~(FFS_ATTRIB_LARGE_FILE | FFS_ATTRIB_CHECKSUM));
  if (Large) H.Attributes |= FFS_ATTRIB_LARGE_FILE;
  if (Checksummed) H.Attributes |= FFS_ATTRIB_CHECKSUM;
  if (!Large) FfsSetSize24(H.Size, uint32_t(File.size()));
  std::memcpy(File.data(), &H, sizeof H);
  if (Large) {
    uint64_t Size = File.size();
    std::memcpy(File.data() + offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize), &Size, sizeof Size);
  }
  std::copy(Data.begin(), Data.end(), File.begin() + HeaderSize);
  // The size and attributes must already be in place because they are part of the sum. Storing the
  // negated sum brings the total to 0 modulo 256, which WalkVolume tests: a sum of 0x34 stores
  // 0xCC.
  File[offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum)] = uint8_t(-FfsHeaderSum(File.data(), HeaderSize));
  File[offsetof(EFI_FFS_FILE_HEADER, FileChecksum)] =
      Checksummed ? uint8_t(-FfsSum8(Data.data(), Data.size())) : FFS_FIXED_CHECKSUM;
  File[offsetof(EFI_FFS_FILE_HEADER, State)] = FfsFileStateWritten;
  return File;
}

VolumeWalk WalkVolume(const std::vector<uint8_t>& Image, bool ErasePolarity) {
  VolumeWalk Walk;
  size_t Offset = 0;
  while (Offset + sizeof(EFI_FFS_FILE_HEADER) <= Image.size()) {
    const uint8_t* Header = Image.data() + Offset;
    if (Erased(Header, sizeof(EFI_FFS_FILE_HEADER), ErasePolarity)) break;  // free space: no more files

    EFI_FFS_FILE_HEADER H;
    std::memcpy(&H, Header, sizeof H);
    uint8_t State = FileState(H.State, ErasePolarity);
    size_t HeaderSize = FfsFileHeaderSize(H.Attributes);
    // Tested before the header checksum, so an unfinished or invalid header is skipped and does
    // not mark the volume as corrupt.
    if (State == EFI_FILE_HEADER_CONSTRUCTION || State == EFI_FILE_HEADER_INVALID || State == 0) {
      // The header was never completed: only its own bytes can be stepped over.
      Offset = FfsAlignUp(Offset + HeaderSize, FfsFileAlignment);
      continue;
    }
    if (Offset + HeaderSize > Image.size() || FfsHeaderSum(Header, HeaderSize) != 0) {
      Walk.Corrupt = true;
      break;
    }
    uint64_t Size = FfsFileSize(Header);
    // Subtracting from the image size avoids a wrap that adding a huge Size to Offset could cause.
    // The lower bound keeps the data length below from going negative and makes the walk advance.
    if (Size < HeaderSize || Size > Image.size() - Offset) {
      Walk.Corrupt = true;
      break;
    }

    FileInfo F{H.Name, H.Type, H.Attributes, State, Offset, HeaderSize, Size, true};
    if (H.Attributes & FFS_ATTRIB_CHECKSUM)
      F.DataChecksumOk = uint8_t(FfsSum8(Header + HeaderSize, Size - HeaderSize) + H.FileChecksum) == 0;
    else
      F.DataChecksumOk = H.FileChecksum == FFS_FIXED_CHECKSUM;
    Walk.Files.push_back(F);
    Offset = FfsAlignUp(Offset + Size, FfsFileAlignment);
  }
  // Aligning the end of the last file can carry Offset past the image, so it is capped.
  Walk.EndOffset = Offset < Image.size() ? Offset : Image.size();
  return Walk;
}

SectionWalk WalkSections(const uint8_t* Data, size_t Size) {
  SectionWalk Walk;
  size_t Offset = 0;
  while (Offset < Size) {
    FfsSection S;
    if (!FfsReadSection(Data + Offset, Size - Offset, &S)) {
      Walk.Malformed = true;
      break;
    }
    Walk.Sections.push_back(SectionInfo{S.Type, Offset + S.HeaderSize, S.Size - S.HeaderSize});
    Offset = FfsAlignUp(Offset + S.Size, FfsSectionAlignment);
  }
  return Walk;
}

uint32_t FvFileAttributes(uint8_t FfsAttributes) {
  // log2 of the data alignment for each value of bits 5:3, without and with DATA_ALIGNMENT_2.
  static constexpr uint8_t Alignment[8] = {0, 4, 7, 9, 10, 12, 15, 16};
  static constexpr uint8_t Alignment2[8] = {17, 18, 19, 20, 21, 22, 23, 24};
  unsigned Index = (FfsAttributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3;
  // Attributes with bits 5:3 equal to 2 give 7, a 128-byte alignment, or 19, which is 512 KiB,
  // when DATA_ALIGNMENT_2 is set.
  uint32_t Attributes = (FfsAttributes & FFS_ATTRIB_DATA_ALIGNMENT_2) ? Alignment2[Index] : Alignment[Index];
  if (FfsAttributes & FFS_ATTRIB_FIXED) Attributes |= FvFileAttribFixed;
  return Attributes;
}

}  // namespace sim::ffs
