#include "sim/platform/ffs.h"

#include <cstring>

namespace sim::ffs {

namespace {

uint8_t Sum8(const uint8_t* Bytes, size_t Count) {
  uint8_t Sum = 0;
  for (size_t I = 0; I < Count; ++I) Sum = uint8_t(Sum + Bytes[I]);
  return Sum;
}

uint32_t Read24(const uint8_t* Bytes) { return Bytes[0] | (uint32_t(Bytes[1]) << 8) | (uint32_t(Bytes[2]) << 16); }

void Write24(uint8_t* Bytes, uint32_t Value) {
  Bytes[0] = uint8_t(Value);
  Bytes[1] = uint8_t(Value >> 8);
  Bytes[2] = uint8_t(Value >> 16);
}

size_t AlignUp(size_t Value, size_t Alignment) { return (Value + Alignment - 1) / Alignment * Alignment; }

// The highest state bit that is set, with the erase polarity applied.
uint8_t FileState(uint8_t Stored, bool ErasePolarity) {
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
  bool Extended = Data.size() + sizeof(SectionHeader) >= SectionSizeExtended;
  size_t HeaderSize = Extended ? sizeof(SectionHeader2) : sizeof(SectionHeader);
  std::vector<uint8_t> Section(HeaderSize + Data.size());
  if (Extended) {
    Write24(Section.data(), SectionSizeExtended);
    uint32_t Size = uint32_t(Section.size());
    std::memcpy(Section.data() + offsetof(SectionHeader2, ExtendedSize), &Size, sizeof Size);
  } else {
    Write24(Section.data(), uint32_t(Section.size()));
  }
  Section[offsetof(SectionHeader, Type)] = Type;
  std::copy(Data.begin(), Data.end(), Section.begin() + HeaderSize);
  return Section;
}

std::vector<uint8_t> JoinSections(const std::vector<std::vector<uint8_t>>& Sections) {
  std::vector<uint8_t> Joined;
  for (const auto& S : Sections) {
    Joined.resize(AlignUp(Joined.size(), SectionAlignment), 0);
    Joined.insert(Joined.end(), S.begin(), S.end());
  }
  return Joined;
}

uint8_t HeaderSum(const uint8_t* Header, size_t HeaderSize) {
  uint8_t Sum = Sum8(Header, HeaderSize);
  Sum = uint8_t(Sum - Header[offsetof(FileHeader, FileChecksum)] - Header[offsetof(FileHeader, State)]);
  return Sum;
}

std::vector<uint8_t> BuildFile(const EFI_GUID& Name, uint8_t Type, uint8_t Attributes, const std::vector<uint8_t>& Data,
                               bool Checksummed, bool ForceLarge) {
  bool Large = ForceLarge || Data.size() + sizeof(FileHeader) > 0xFFFFFF;
  size_t HeaderSize = Large ? sizeof(FileHeader2) : sizeof(FileHeader);
  std::vector<uint8_t> File(HeaderSize + Data.size(), 0);
  FileHeader H{};
  H.Name = Name;
  H.Type = Type;
  H.Attributes = uint8_t(Attributes & ~(AttribLargeFile | AttribChecksum));
  if (Large) H.Attributes |= AttribLargeFile;
  if (Checksummed) H.Attributes |= AttribChecksum;
  if (!Large) Write24(H.Size, uint32_t(File.size()));
  std::memcpy(File.data(), &H, sizeof H);
  if (Large) {
    uint64_t Size = File.size();
    std::memcpy(File.data() + offsetof(FileHeader2, ExtendedSize), &Size, sizeof Size);
  }
  std::copy(Data.begin(), Data.end(), File.begin() + HeaderSize);
  File[offsetof(FileHeader, HeaderChecksum)] = uint8_t(-HeaderSum(File.data(), HeaderSize));
  File[offsetof(FileHeader, FileChecksum)] = Checksummed ? uint8_t(-Sum8(Data.data(), Data.size())) : FixedFileChecksum;
  File[offsetof(FileHeader, State)] = StateWritten;
  return File;
}

VolumeWalk WalkVolume(const std::vector<uint8_t>& Image, bool ErasePolarity) {
  VolumeWalk Walk;
  size_t Offset = 0;
  while (Offset + sizeof(FileHeader) <= Image.size()) {
    const uint8_t* Header = Image.data() + Offset;
    if (Erased(Header, sizeof(FileHeader), ErasePolarity)) break;  // free space: no more files

    FileHeader H;
    std::memcpy(&H, Header, sizeof H);
    uint8_t State = FileState(H.State, ErasePolarity);
    bool Large = (H.Attributes & AttribLargeFile) != 0;
    size_t HeaderSize = Large ? sizeof(FileHeader2) : sizeof(FileHeader);
    if (State == StateHeaderConstruction || State == StateHeaderInvalid || State == 0) {
      // The header was never completed: only its own bytes can be stepped over.
      Offset = AlignUp(Offset + HeaderSize, FileAlignment);
      continue;
    }
    if (Offset + HeaderSize > Image.size() || HeaderSum(Header, HeaderSize) != 0) {
      Walk.Corrupt = true;
      break;
    }
    uint64_t Size = Read24(H.Size);
    if (Large) std::memcpy(&Size, Header + offsetof(FileHeader2, ExtendedSize), sizeof Size);
    if (Size < HeaderSize || Size > Image.size() - Offset) {
      Walk.Corrupt = true;
      break;
    }

    FileInfo F{H.Name, H.Type, H.Attributes, State, Offset, HeaderSize, Size, true};
    if (H.Attributes & AttribChecksum)
      F.DataChecksumOk = uint8_t(Sum8(Header + HeaderSize, Size - HeaderSize) + H.FileChecksum) == 0;
    else
      F.DataChecksumOk = H.FileChecksum == FixedFileChecksum;
    Walk.Files.push_back(F);
    Offset = AlignUp(Offset + Size, FileAlignment);
  }
  Walk.EndOffset = Offset < Image.size() ? Offset : Image.size();
  return Walk;
}

SectionWalk WalkSections(const uint8_t* Data, size_t Size) {
  SectionWalk Walk;
  size_t Offset = 0;
  while (Offset < Size) {
    if (Size - Offset < sizeof(SectionHeader)) {
      Walk.Malformed = true;
      break;
    }
    const uint8_t* Header = Data + Offset;
    uint64_t SectionSize = Read24(Header);
    size_t HeaderSize = sizeof(SectionHeader);
    if (SectionSize == SectionSizeExtended) {
      HeaderSize = sizeof(SectionHeader2);
      if (Size - Offset < HeaderSize) {
        Walk.Malformed = true;
        break;
      }
      uint32_t Extended;
      std::memcpy(&Extended, Header + offsetof(SectionHeader2, ExtendedSize), sizeof Extended);
      SectionSize = Extended;
    }
    if (SectionSize < HeaderSize || SectionSize > Size - Offset) {
      Walk.Malformed = true;
      break;
    }
    Walk.Sections.push_back(
        SectionInfo{Header[offsetof(SectionHeader, Type)], Offset + HeaderSize, size_t(SectionSize - HeaderSize)});
    Offset = AlignUp(Offset + SectionSize, SectionAlignment);
  }
  return Walk;
}

uint32_t FvFileAttributes(uint8_t FfsAttributes) {
  // log2 of the data alignment for each value of bits 5:3, without and with DATA_ALIGNMENT_2.
  static constexpr uint8_t Alignment[8] = {0, 4, 7, 9, 10, 12, 15, 16};
  static constexpr uint8_t Alignment2[8] = {17, 18, 19, 20, 21, 22, 23, 24};
  unsigned Index = (FfsAttributes & AttribDataAlignmentMask) >> 3;
  uint32_t Attributes = (FfsAttributes & AttribDataAlignment2) ? Alignment2[Index] : Alignment[Index];
  if (FfsAttributes & AttribFixed) Attributes |= FvFileAttribFixed;
  return Attributes;
}

}  // namespace sim::ffs
