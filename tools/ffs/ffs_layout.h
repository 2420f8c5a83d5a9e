// Firmware file system layout of the packaging tool: file and section headers
// as the PI firmware-volume format lays them out (little-endian, packed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ffstool {

struct Guid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(Guid) == 16);

#pragma pack(push, 1)
struct FileHeader {
  Guid Name;
  uint8_t HeaderChecksum;  // IntegrityCheck.Checksum.Header
  uint8_t FileChecksum;    // IntegrityCheck.Checksum.File
  uint8_t Type;
  uint8_t Attributes;
  uint8_t Size[3];  // whole file, header included; 0 with a large-file header
  uint8_t State;
};
struct FileHeader2 {
  FileHeader Common;
  uint64_t ExtendedSize;
};
struct SectionHeader {
  uint8_t Size[3];  // whole section, header included; 0xFFFFFF with an extended size
  uint8_t Type;
};
struct SectionHeader2 {
  SectionHeader Common;
  uint32_t ExtendedSize;
};
#pragma pack(pop)
static_assert(sizeof(FileHeader) == 24);
static_assert(offsetof(FileHeader, HeaderChecksum) == 16);
static_assert(offsetof(FileHeader, FileChecksum) == 17);
static_assert(offsetof(FileHeader, Type) == 18);
static_assert(offsetof(FileHeader, Attributes) == 19);
static_assert(offsetof(FileHeader, Size) == 20);
static_assert(offsetof(FileHeader, State) == 23);
static_assert(sizeof(FileHeader2) == 32);
static_assert(offsetof(FileHeader2, ExtendedSize) == 24);
static_assert(sizeof(SectionHeader) == 4);
static_assert(sizeof(SectionHeader2) == 8);

// File types.
constexpr uint8_t FileTypeRaw = 0x01;
constexpr uint8_t FileTypeFreeform = 0x02;
constexpr uint8_t FileTypeDriver = 0x07;
constexpr uint8_t FileTypeApplication = 0x09;

// File attributes.
constexpr uint8_t FileAttribLargeFile = 0x01;
constexpr uint8_t FileAttribChecksum = 0x40;
// File checksum when the data is not checksummed.
constexpr uint8_t FileFixedChecksum = 0xAA;

// State bits of a completely written file, as they read on a volume whose erase
// polarity is 0; a volume with erase polarity 1 stores them inverted.
constexpr uint8_t FileStateHeaderConstruction = 0x01;
constexpr uint8_t FileStateHeaderValid = 0x02;
constexpr uint8_t FileStateDataValid = 0x04;
constexpr uint8_t FileStateWritten = FileStateHeaderConstruction | FileStateHeaderValid | FileStateDataValid;

// Section types.
constexpr uint8_t SectionPe32 = 0x10;
constexpr uint8_t SectionDxeDepex = 0x13;
constexpr uint8_t SectionUserInterface = 0x15;
constexpr uint8_t SectionRaw = 0x19;

constexpr uint32_t MaxSmallSize = 0xFFFFFF;
constexpr size_t SectionAlignment = 4;  // section headers start on 4-byte boundaries of the file data
constexpr size_t FileAlignment = 8;     // files start on 8-byte boundaries of a volume

struct Section {
  uint8_t Type;
  std::vector<uint8_t> Data;
};

struct FileSpec {
  Guid Name{};
  uint8_t Type = FileTypeFreeform;
  bool Checksummed = false;  // FFS_ATTRIB_CHECKSUM: the data carries an 8-bit checksum
  int ErasePolarity = 0;
  std::vector<Section> Sections;
  std::vector<uint8_t> RawData;  // file data without sections (raw files); sections follow it
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional); false when malformed.
bool ParseGuid(const std::string& Text, Guid* Out);
std::string GuidText(const Guid& G);

std::vector<uint8_t> BuildSection(const Section& S);
std::vector<uint8_t> BuildFile(const FileSpec& Spec);
// UCS-2 text with its terminating zero, as a user-interface section holds it.
std::vector<uint8_t> Ucs2(const std::string& Text);

// DXE dependency expressions: every protocol installed (PUSH each, AND them), or TRUE.
std::vector<uint8_t> DepexAllProtocols(const std::vector<Guid>& Protocols);
std::vector<uint8_t> DepexTrue();

// What --dump prints: the header fields and the sections; false when malformed.
bool DescribeFile(const std::vector<uint8_t>& File, std::string* Text);

}  // namespace ffstool
