// The packaging tool's own pieces: what goes into a file, the dependency
// expressions and --dump. Files are built by the one FFS builder
// (sim/platform/ffs.h), GUIDs read and written by sim/profile/guid_text.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "interfaces/pi/ffs.h"

namespace ffstool {

struct Section {
  uint8_t Type;
  std::vector<uint8_t> Data;
};

struct FileSpec {
  EFI_GUID Name{};
  uint8_t Type = EFI_FV_FILETYPE_FREEFORM;
  bool Checksummed = false;  // FFS_ATTRIB_CHECKSUM: the data carries an 8-bit checksum
  int ErasePolarity = 0;
  std::vector<Section> Sections;
  std::vector<uint8_t> RawData;  // file data without sections (raw files); sections follow it
};

std::vector<uint8_t> BuildSection(const Section& S);
std::vector<uint8_t> BuildFile(const FileSpec& Spec);
// A GUID in braces, as the tools print one.
std::string GuidText(const EFI_GUID& G);
// UCS-2 text with its terminating zero, as a user-interface section holds it.
std::vector<uint8_t> Ucs2(const std::string& Text);

// DXE dependency expressions: every protocol installed (PUSH each, AND them), or TRUE.
std::vector<uint8_t> DepexAllProtocols(const std::vector<EFI_GUID>& Protocols);
std::vector<uint8_t> DepexTrue();

// What --dump prints: the header fields and the sections; false when malformed.
bool DescribeFile(const std::vector<uint8_t>& File, std::string* Text);

}  // namespace ffstool
