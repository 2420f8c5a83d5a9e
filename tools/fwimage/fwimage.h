// fwimage: puts FFS files into the DXE volume of a firmware image, where that
// volume may lie inside an LZMA-compressed section of another volume's file.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/ffs/volume.h"

namespace fwimage {

using ffstool::Bytes;
using ffstool::FormatError;

// ---- LZMA as firmware volumes carry it ---------------------------------------------------------
// The GUID-defined section's data: 5 property bytes, the decoded size (u64),
// then the LZMA stream.
Bytes LzmaDecode(const uint8_t* Data, size_t Size);
Bytes LzmaEncode(const Bytes& Data);
// What each range of Data (in order, not overlapping) adds to Data's LZMA
// stream: the compressed bytes between the stream's state before the range and
// after it.
std::vector<uint64_t> LzmaRangeCosts(const Bytes& Data, const std::vector<std::pair<size_t, size_t>>& Ranges);

// ---- The files to place -----------------------------------------------------------------------
struct NewFile {
  std::string Source;  // where it came from, for messages
  std::string Label;   // its user-interface name, else its GUID
  EFI_GUID Name;
  Bytes File;
};
// A complete FFS file read from Path; FormatError naming the problem.
NewFile ReadFfsFile(const std::string& Path);
NewFile CheckFfsFile(const std::string& Source, Bytes File);
// The file with its sections other than dependency expressions and the
// user-interface name moved into one LZMA-compressed GUID-defined section; a
// raw file, or one with nothing else, as it is.
NewFile CompressFile(const NewFile& File);

// FormatError naming the first GUID two of Files share.
void CheckDistinctNames(const std::vector<NewFile>& Files);

// ---- The image --------------------------------------------------------------------------------
struct PlacedFile {
  std::string Label;
  EFI_GUID Name;
  bool Replaced;
  uint64_t VolumeBytes;  // the file and any pad file laid before it
  uint64_t FlashBytes;   // what it adds to the image: its share of the compressed stream, else VolumeBytes
};
struct ImageEdit {
  Bytes Image;
  std::vector<PlacedFile> Files;
  std::string Where;  // where the DXE volume was found
  uint64_t DxeVolumeLength = 0;
  uint64_t DxeFreeBefore = 0, DxeFreeAfter = 0;
  bool Compressed = false;  // the DXE volume lies in an LZMA section
  uint64_t SectionBefore = 0, SectionAfter = 0;  // that section's size
  uint64_t OuterFreeAfter = 0;  // free space left in the volume holding that section's file
};
// Places Files (each GUID at most once) in the volume holding the DXE core: a
// file of the same name is replaced, the others are added after the last file.
// FormatError when the image cannot be read, holds no DXE volume, holds a name
// twice, or the files do not fit.
ImageEdit EditImage(const Bytes& Image, const std::vector<NewFile>& Files);

// The volumes of the image, their files, and what lies in their compressed and
// volume-image sections, one line each.
std::string DescribeImage(const Bytes& Image);

}  // namespace fwimage
