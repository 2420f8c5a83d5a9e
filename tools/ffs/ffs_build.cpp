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
