// The FFS files given to the image tool: read, checked as a volume would check
// them, and optionally with their contents compressed.
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/ffs/ffstool.h"
#include "tools/fwimage/fwimage.h"

namespace fwimage {

NewFile ReadFfsFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw FormatError(Path + ": cannot be read");
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  Bytes File((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  return CheckFfsFile(Path, std::move(File));
}

NewFile CheckFfsFile(const std::string& Source, Bytes File) {
  auto Bad = [&](const std::string& Problem) { return FormatError(Source + ": " + Problem); };
  // The length is checked twice: the fixed header must be there before Attributes can be read, and
  // Attributes decide how long the whole header is.
  if (File.size() < sizeof(EFI_FFS_FILE_HEADER)) throw Bad("shorter than an FFS file header");
  uint8_t Attributes = File[offsetof(EFI_FFS_FILE_HEADER, Attributes)];
  size_t HeaderSize = FfsFileHeaderSize(Attributes);
  if (File.size() < HeaderSize) throw Bad("shorter than its FFS file header");
  if (FfsHeaderSum(File.data(), HeaderSize) != 0) throw Bad("the FFS file header checksum is wrong");
  uint64_t Size = FfsFileSize(File.data());
  // The sizes must match exactly, so trailing bytes are refused as well as a cut-off file.
  if (Size != File.size())
    throw Bad("the FFS file header says " + std::to_string(Size) + " bytes, the file has " +
              std::to_string(File.size()));
  // The canonical form lets a file taken from a volume of either erase polarity pass, while the
  // message shows the byte as stored.
  if (ffstool::CanonicalState(File[offsetof(EFI_FFS_FILE_HEADER, State)]) != FfsFileStateWritten)
    throw Bad("not a completely written FFS file (state byte " +
              std::to_string(File[offsetof(EFI_FFS_FILE_HEADER, State)]) + ")");
  uint8_t Type = File[offsetof(EFI_FFS_FILE_HEADER, Type)];
  if (Type == EFI_FV_FILETYPE_FFS_PAD) throw Bad("a pad file");
  uint8_t FileChecksum = File[offsetof(EFI_FFS_FILE_HEADER, FileChecksum)];
  // With the checksum attribute, the data bytes and the checksum byte must add up to 0 modulo 256:
  // data summing to 0xF0 needs 0x10. The header is not part of this sum.
  bool DataOk = (Attributes & FFS_ATTRIB_CHECKSUM)
                    ? uint8_t(FfsSum8(File.data() + HeaderSize, File.size() - HeaderSize) + FileChecksum) == 0
                    : FileChecksum == FFS_FIXED_CHECKSUM;
  if (!DataOk) throw Bad("the FFS file data checksum is wrong");

  NewFile F;
  F.Source = Source;
  std::memcpy(&F.Name, File.data(), sizeof F.Name);
  F.Label = ffstool::UserInterfaceName(File.data(), File.size());
  if (F.Label.empty()) F.Label = ffstool::GuidText(F.Name);
  // Moved last, because the name and the label above are still read from File.
  F.File = std::move(File);
  return F;
}

NewFile CompressFile(const NewFile& In) {
  const uint8_t* File = In.File.data();
  uint8_t Type = File[offsetof(EFI_FFS_FILE_HEADER, Type)];
  if (Type == EFI_FV_FILETYPE_RAW) return In;
  size_t HeaderSize = FfsFileHeaderSize(File[offsetof(EFI_FFS_FILE_HEADER, Attributes)]);
  const uint8_t* Data = File + HeaderSize;
  std::vector<ffstool::SectionSpan> Sections = ffstool::ParseSections(Data, In.File.size() - HeaderSize);

  // A dispatcher reads the dependency expression before anything is unpacked,
  // and a tool shows the name without unpacking.
  auto StaysOutside = [](uint8_t T) { return T == EFI_SECTION_DXE_DEPEX || T == EFI_SECTION_USER_INTERFACE; };
  // Inner collects whole sections, headers included, since it is walked as a section stream once
  // unpacked.
  Bytes Inner;
  std::vector<ffstool::Section> Before, After;
  for (const ffstool::SectionSpan& S : Sections) {
    const uint8_t* Start = Data + S.Offset;
    if (StaysOutside(S.Type)) {
      // Only the body is kept, as the header is made again when the file is built. The section
      // stays on its side of the compressed one: for depex, PE32, name, raw, the depex goes
      // before, PE32 and raw go inside, and the name comes after.
      ffstool::Section Out{S.Type, Bytes(Start + S.HeaderSize, Start + S.Size)};
      (Inner.empty() ? Before : After).push_back(std::move(Out));
      continue;
    }
    // Alignment counts from the start of Inner, not from the old file: after a first section of
    // 0x15 bytes, three zero bytes put the next at 0x18.
    Inner.resize(FfsAlignUp(Inner.size(), FfsSectionAlignment), 0);
    Inner.insert(Inner.end(), Start, Start + S.Size);
  }
  if (Inner.empty()) return In;

  ffstool::FileSpec Spec;
  Spec.Name = In.Name;
  Spec.Type = Type;
  Spec.Checksummed = (File[offsetof(EFI_FFS_FILE_HEADER, Attributes)] & FFS_ATTRIB_CHECKSUM) != 0;
  Spec.Sections = std::move(Before);
  Spec.Sections.push_back(ffstool::GuidDefinedSection(LZMA_CUSTOM_DECOMPRESS_GUID,
                                                      EFI_GUIDED_SECTION_PROCESSING_REQUIRED, LzmaEncode(Inner)));
  Spec.Sections.insert(Spec.Sections.end(), After.begin(), After.end());
  // The copy carries Source, Label and Name over; only the file's bytes change.
  NewFile Out = In;
  Out.File = ffstool::BuildFile(Spec);
  return Out;
}

}  // namespace fwimage
