// Building and describing FFS files.
#include <cstdio>
#include <cstring>

#include "sim/platform/ffs.h"
#include "sim/profile/guid_text.h"
#include "tools/ffs/ffstool.h"

namespace ffstool {

std::vector<uint8_t> Ucs2(const std::string& Text) {
  std::vector<uint8_t> Out;
  for (unsigned char C : Text) {
    Out.push_back(C);
    Out.push_back(0);
  }
  Out.push_back(0);
  Out.push_back(0);
  return Out;
}

std::string GuidText(const EFI_GUID& G) { return "{" + sim::GuidToString(G) + "}"; }

std::vector<uint8_t> BuildSection(const Section& S) { return sim::ffs::BuildSection(S.Type, S.Data); }

std::vector<uint8_t> BuildFile(const FileSpec& Spec) {
  std::vector<std::vector<uint8_t>> Sections;
  for (const Section& S : Spec.Sections) Sections.push_back(BuildSection(S));
  std::vector<uint8_t> File = sim::ffs::BuildFile(Spec.Name, Spec.Type, 0, sim::ffs::JoinSections(Sections, Spec.RawData),
                                                  Spec.Checksummed);
  // A volume of erase polarity 1 keeps the state bits inverted.
  if (Spec.ErasePolarity != 0) File[offsetof(EFI_FFS_FILE_HEADER, State)] ^= 0xFF;
  return File;
}

bool DescribeFile(const std::vector<uint8_t>& File, std::string* Text) {
  char Line[200];
  if (File.size() < sizeof(EFI_FFS_FILE_HEADER)) return false;
  EFI_FFS_FILE_HEADER H;
  std::memcpy(&H, File.data(), sizeof(H));
  size_t HeaderSize = FfsFileHeaderSize(H.Attributes);
  if (File.size() < HeaderSize) return false;
  uint64_t Size = FfsFileSize(File.data());
  if (Size < HeaderSize || Size > File.size()) return false;

  bool HeaderOk = FfsHeaderSum(File.data(), HeaderSize) == 0;
  std::snprintf(Line, sizeof(Line), "file %s type 0x%02X attributes 0x%02X size %llu state 0x%02X header %s\n",
                GuidText(H.Name).c_str(), H.Type, H.Attributes, static_cast<unsigned long long>(Size), H.State,
                HeaderOk ? "ok" : "BAD");
  *Text += Line;
  if (!HeaderOk) return false;

  size_t Offset = HeaderSize;
  while (Offset + sizeof(EFI_COMMON_SECTION_HEADER) <= Size) {
    FfsSection S;
    if (!FfsReadSection(File.data() + Offset, Size - Offset, &S)) return false;
    std::snprintf(Line, sizeof(Line), "  section type 0x%02X at 0x%zX data %zu bytes\n", S.Type, Offset,
                  S.Size - S.HeaderSize);
    *Text += Line;
    Offset = HeaderSize + FfsAlignUp(Offset + S.Size - HeaderSize, FfsSectionAlignment);
  }
  return true;
}

}  // namespace ffstool
