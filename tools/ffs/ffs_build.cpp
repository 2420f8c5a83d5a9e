// Building and describing FFS files.
#include <cstdio>
#include <cstring>

#include "sim/platform/ffs.h"
#include "sim/profile/guid_text.h"
#include "tools/ffs/ffstool.h"

namespace ffstool {

// Turns a file specification into FFS bytes, and such bytes back into readable text. Building
// encodes each section, joins the sections with the raw data and passes the result to the shared
// sim::ffs builder, then adapts the state byte to the volume's erase polarity. Describing checks
// the header first, then walks the sections and hands dependency expressions and user-interface
// names to their own decoders. The description is appended piece by piece, so what was decoded
// before a malformed part stays in the caller's text even when the result is false.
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

// The state byte is flipped only after the file is complete. That leaves the header checksum
// valid, because the FFS format does not count the state in it. A stored state of 0x07 becomes
// 0xF8.
std::vector<uint8_t> BuildFile(const FileSpec& Spec) {
  std::vector<std::vector<uint8_t>> Sections;
  for (const Section& S : Spec.Sections) Sections.push_back(BuildSection(S));
  std::vector<uint8_t> File = sim::ffs::BuildFile(Spec.Name, Spec.Type, 0, sim::ffs::JoinSections(Sections, Spec.RawData),
                                                  Spec.Checksummed);
  // A volume of erase polarity 1 keeps the state bits inverted.
  if (Spec.ErasePolarity != 0) File[offsetof(EFI_FFS_FILE_HEADER, State)] ^= 0xFF;
  return File;
}

namespace {

const char* FileTypeName(uint8_t Type) {
  switch (Type) {
    case 0x01: return "RAW";
    case 0x02: return "FREEFORM";
    case 0x03: return "SECURITY_CORE";
    case 0x04: return "PEI_CORE";
    case 0x05: return "DXE_CORE";
    case 0x06: return "PEIM";
    case 0x07: return "DRIVER";
    case 0x08: return "COMBINED_PEIM_DRIVER";
    case 0x09: return "APPLICATION";
    case 0x0A: return "MM";
    case 0x0B: return "FIRMWARE_VOLUME_IMAGE";
    case 0xF0: return "FFS_PAD";
    default: return nullptr;
  }
}

const char* SectionTypeName(uint8_t Type) {
  switch (Type) {
    case 0x01: return "COMPRESSION";
    case 0x02: return "GUID_DEFINED";
    case 0x03: return "DISJOINT";
    case 0x10: return "PE32";
    case 0x11: return "PIC";
    case 0x12: return "TE";
    case 0x13: return "DXE_DEPEX";
    case 0x14: return "VERSION";
    case 0x15: return "USER_INTERFACE";
    case 0x16: return "COMPATIBILITY16";
    case 0x17: return "FIRMWARE_VOLUME_IMAGE";
    case 0x18: return "FREEFORM_SUBTYPE_GUID";
    case 0x19: return "RAW";
    case 0x1B: return "PEI_DEPEX";
    case 0x1C: return "MM_DEPEX";
    default: return nullptr;
  }
}

std::string ByteHex(uint8_t B) {
  char Text[3];
  std::snprintf(Text, sizeof Text, "%02X", B);
  return Text;
}

// A null name yields an empty string, so a type missing from the name tables prints as its bare
// number.
std::string Named(const char* Name) { return Name ? std::string(" (") + Name + ")" : std::string(); }

// A dependency expression's opcodes in order, each GUID operand with its opcode.
std::string DescribeDepex(const uint8_t* Data, size_t Size) {
  // Indexed by the opcode's value, so the order is fixed: PUSH must stay at 2 and END at 8.
  static const char* const Opcodes[] = {"BEFORE", "AFTER", "PUSH", "AND", "OR", "NOT", "TRUE", "FALSE", "END", "SOR"};
  std::string S;
  for (size_t At = 0; At < Size;) {
    uint8_t Op = Data[At];
    // The length of an unknown opcode's operand is unknown too, so decoding cannot resume after it
    // and stops with the text so far.
    if (Op >= sizeof Opcodes / sizeof *Opcodes) return S + " <unknown opcode 0x" + ByteHex(Op) + " at byte " + std::to_string(At) + ">";
    S += std::string(S.empty() ? "" : " ") + Opcodes[Op];
    ++At;
    // The first three opcodes, BEFORE, AFTER and PUSH, are the ones followed by a GUID.
    if (Op <= 0x02) {
      if (At + sizeof(EFI_GUID) > Size) return S + " <GUID cut short>";
      EFI_GUID G;
      std::memcpy(&G, Data + At, sizeof G);
      S += " " + GuidText(G);
      At += sizeof G;
    }
    // At already points past the END opcode here. The bytes 06 08 give "TRUE END"; two more bytes
    // behind them add a note of 2 bytes after END.
    if (Op == 0x08) return At == Size ? S : S + " <" + std::to_string(Size - At) + " byte(s) after END>";
  }
  return S + " <no END>";
}

// A user-interface section's UCS-2 name, up to its terminating zero.
std::string DescribeName(const uint8_t* Data, size_t Size) {
  std::string Name;
  // Reads whole 16-bit units only, so an odd last byte is left out.
  for (size_t I = 0; I + 1 < Size; I += 2) {
    uint16_t C = uint16_t(Data[I] | Data[I + 1] << 8);
    if (C == 0) return "\"" + Name + "\"";
    Name += C >= 0x20 && C < 0x7F ? char(C) : '?';
  }
  return "\"" + Name + "\" <no terminating zero>";
}

}  // namespace

bool DescribeFile(const std::vector<uint8_t>& File, std::string* Text) {
  char Line[200];
  if (File.size() < sizeof(EFI_FFS_FILE_HEADER)) return false;
  EFI_FFS_FILE_HEADER H;
  std::memcpy(&H, File.data(), sizeof(H));
  size_t HeaderSize = FfsFileHeaderSize(H.Attributes);
  // A large file has a longer header, so its full length must be present before the size is read
  // from it.
  if (File.size() < HeaderSize) return false;
  uint64_t Size = FfsFileSize(File.data());
  // The buffer may be longer than the file; bytes past the file's own size are not looked at.
  if (Size < HeaderSize || Size > File.size()) return false;

  bool HeaderOk = FfsHeaderSum(File.data(), HeaderSize) == 0;
  std::snprintf(Line, sizeof(Line), "file %s type 0x%02X%s attributes 0x%02X size %llu state 0x%02X header %s\n",
                GuidText(H.Name).c_str(), H.Type, Named(FileTypeName(H.Type)).c_str(), H.Attributes,
                static_cast<unsigned long long>(Size), H.State, HeaderOk ? "ok" : "BAD");
  *Text += Line;
  // Checked after the header line is written, so a dump still shows the fields of a file whose
  // header sum is BAD.
  if (!HeaderOk) return false;
  // A raw file's data is its own, not sections.
  if (H.Type == EFI_FV_FILETYPE_RAW) {
    *Text += "  raw data " + std::to_string(Size - HeaderSize) + " bytes\n";
    return true;
  }

  size_t Offset = HeaderSize;
  while (Offset + sizeof(EFI_COMMON_SECTION_HEADER) <= Size) {
    FfsSection S;
    if (!FfsReadSection(File.data() + Offset, Size - Offset, &S)) return false;
    std::snprintf(Line, sizeof(Line), "  section type 0x%02X%s at 0x%zX data %zu bytes", S.Type,
                  Named(SectionTypeName(S.Type)).c_str(), Offset, S.Size - S.HeaderSize);
    *Text += Line;
    const uint8_t* Data = File.data() + Offset + S.HeaderSize;
    size_t DataSize = S.Size - S.HeaderSize;
    if (S.Type == EFI_SECTION_DXE_DEPEX || S.Type == 0x1B || S.Type == 0x1C)
      *Text += ": " + DescribeDepex(Data, DataSize);
    else if (S.Type == EFI_SECTION_USER_INTERFACE)
      *Text += ": " + DescribeName(Data, DataSize);
    *Text += "\n";
    // Sections are aligned relative to the end of the file header. With a 24-byte header, a
    // 13-byte section at 24 puts the next one at 24 + 16 = 40.
    Offset = HeaderSize + FfsAlignUp(Offset + S.Size - HeaderSize, FfsSectionAlignment);
  }
  return true;
}

}  // namespace ffstool
