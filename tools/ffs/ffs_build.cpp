// Building and describing FFS files.
#include <cstdio>
#include <cstring>

#include "tools/ffs/ffstool.h"

namespace ffstool {

namespace {

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseGuid(const std::string& Text, EFI_GUID* Out) {
  std::string T = Text;
  if (T.size() == 38 && T.front() == '{' && T.back() == '}') T = T.substr(1, 36);
  if (T.size() != 36 || T[8] != '-' || T[13] != '-' || T[18] != '-' || T[23] != '-') return false;
  std::string Hex;
  for (size_t I = 0; I < T.size(); ++I) {
    if (I == 8 || I == 13 || I == 18 || I == 23) continue;
    if (HexDigit(T[I]) < 0) return false;
    Hex += T[I];
  }
  auto Byte = [&](size_t I) { return static_cast<uint8_t>(HexDigit(Hex[2 * I]) << 4 | HexDigit(Hex[2 * I + 1])); };
  EFI_GUID G{};
  G.Data1 = static_cast<uint32_t>(Byte(0)) << 24 | Byte(1) << 16 | Byte(2) << 8 | Byte(3);
  G.Data2 = static_cast<uint16_t>(Byte(4) << 8 | Byte(5));
  G.Data3 = static_cast<uint16_t>(Byte(6) << 8 | Byte(7));
  for (int I = 0; I < 8; ++I) G.Data4[I] = Byte(8 + I);
  *Out = G;
  return true;
}

std::string GuidText(const EFI_GUID& G) {
  char Buffer[40];
  std::snprintf(Buffer, sizeof(Buffer), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", G.Data1, G.Data2,
                G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6],
                G.Data4[7]);
  return Buffer;
}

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

std::vector<uint8_t> BuildSection(const Section& S) {
  uint64_t Small = sizeof(EFI_COMMON_SECTION_HEADER) + S.Data.size();
  bool Extended = Small >= FfsSize24Max;
  std::vector<uint8_t> Out(Extended ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER));
  if (Extended) {
    EFI_COMMON_SECTION_HEADER2 H{};
    FfsSetSize24(H.Common.Size, FfsSize24Max);
    H.Common.Type = S.Type;
    H.ExtendedSize = static_cast<uint32_t>(sizeof(EFI_COMMON_SECTION_HEADER2) + S.Data.size());
    std::memcpy(Out.data(), &H, sizeof(H));
  } else {
    EFI_COMMON_SECTION_HEADER H{};
    FfsSetSize24(H.Size, static_cast<uint32_t>(Small));
    H.Type = S.Type;
    std::memcpy(Out.data(), &H, sizeof(H));
  }
  Out.insert(Out.end(), S.Data.begin(), S.Data.end());
  return Out;
}

std::vector<uint8_t> BuildFile(const FileSpec& Spec) {
  std::vector<uint8_t> Data = Spec.RawData;
  for (const Section& S : Spec.Sections) {
    Data.resize(FfsAlignUp(Data.size(), FfsSectionAlignment), 0);
    std::vector<uint8_t> Bytes = BuildSection(S);
    Data.insert(Data.end(), Bytes.begin(), Bytes.end());
  }

  bool Large = sizeof(EFI_FFS_FILE_HEADER) + Data.size() > FfsSize24Max;
  size_t HeaderSize = Large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  std::vector<uint8_t> Out(HeaderSize);
  EFI_FFS_FILE_HEADER2 H{};
  H.Common.Name = Spec.Name;
  H.Common.Type = Spec.Type;
  H.Common.Attributes =
      static_cast<uint8_t>((Large ? FFS_ATTRIB_LARGE_FILE : 0) | (Spec.Checksummed ? FFS_ATTRIB_CHECKSUM : 0));
  if (Large)
    H.ExtendedSize = HeaderSize + Data.size();
  else
    FfsSetSize24(H.Common.Size, static_cast<uint32_t>(HeaderSize + Data.size()));
  std::memcpy(Out.data(), &H, HeaderSize);
  Out[offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum)] = static_cast<uint8_t>(0 - FfsHeaderSum(Out.data(), HeaderSize));
  Out[offsetof(EFI_FFS_FILE_HEADER, FileChecksum)] =
      Spec.Checksummed ? static_cast<uint8_t>(0 - FfsSum8(Data.data(), Data.size())) : FFS_FIXED_CHECKSUM;
  uint8_t State = FfsFileStateWritten;
  Out[offsetof(EFI_FFS_FILE_HEADER, State)] = Spec.ErasePolarity != 0 ? static_cast<uint8_t>(~State) : State;
  Out.insert(Out.end(), Data.begin(), Data.end());
  return Out;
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

std::string Named(const char* Name) { return Name ? std::string(" (") + Name + ")" : std::string(); }

// A dependency expression's opcodes in order, each GUID operand with its opcode.
std::string DescribeDepex(const uint8_t* Data, size_t Size) {
  static const char* const Opcodes[] = {"BEFORE", "AFTER", "PUSH", "AND", "OR", "NOT", "TRUE", "FALSE", "END", "SOR"};
  std::string S;
  for (size_t At = 0; At < Size;) {
    uint8_t Op = Data[At];
    if (Op >= sizeof Opcodes / sizeof *Opcodes) return S + " <unknown opcode 0x" + ByteHex(Op) + " at byte " + std::to_string(At) + ">";
    S += std::string(S.empty() ? "" : " ") + Opcodes[Op];
    ++At;
    if (Op <= 0x02) {
      if (At + sizeof(EFI_GUID) > Size) return S + " <GUID cut short>";
      EFI_GUID G;
      std::memcpy(&G, Data + At, sizeof G);
      S += " " + GuidText(G);
      At += sizeof G;
    }
    if (Op == 0x08) return At == Size ? S : S + " <" + std::to_string(Size - At) + " byte(s) after END>";
  }
  return S + " <no END>";
}

// A user-interface section's UCS-2 name, up to its terminating zero.
std::string DescribeName(const uint8_t* Data, size_t Size) {
  std::string Name;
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
  if (File.size() < HeaderSize) return false;
  uint64_t Size = FfsFileSize(File.data());
  if (Size < HeaderSize || Size > File.size()) return false;

  bool HeaderOk = FfsHeaderSum(File.data(), HeaderSize) == 0;
  std::snprintf(Line, sizeof(Line), "file %s type 0x%02X%s attributes 0x%02X size %llu state 0x%02X header %s\n",
                GuidText(H.Name).c_str(), H.Type, Named(FileTypeName(H.Type)).c_str(), H.Attributes,
                static_cast<unsigned long long>(Size), H.State, HeaderOk ? "ok" : "BAD");
  *Text += Line;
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
    Offset = HeaderSize + FfsAlignUp(Offset + S.Size - HeaderSize, FfsSectionAlignment);
  }
  return true;
}

}  // namespace ffstool
