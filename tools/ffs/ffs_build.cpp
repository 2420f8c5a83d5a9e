// Building and describing FFS files.
#include <cstdio>
#include <cstring>

#include "tools/ffs/ffs_layout.h"

namespace ffstool {

namespace {

uint8_t Sum8(const uint8_t* Data, size_t Size) {
  uint8_t Sum = 0;
  for (size_t I = 0; I < Size; ++I) Sum = static_cast<uint8_t>(Sum + Data[I]);
  return Sum;
}

void PutSize24(uint8_t* Field, uint32_t Size) {
  Field[0] = static_cast<uint8_t>(Size);
  Field[1] = static_cast<uint8_t>(Size >> 8);
  Field[2] = static_cast<uint8_t>(Size >> 16);
}

uint32_t GetSize24(const uint8_t* Field) { return Field[0] | Field[1] << 8 | Field[2] << 16; }

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseGuid(const std::string& Text, Guid* Out) {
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
  Guid G{};
  G.Data1 = static_cast<uint32_t>(Byte(0)) << 24 | Byte(1) << 16 | Byte(2) << 8 | Byte(3);
  G.Data2 = static_cast<uint16_t>(Byte(4) << 8 | Byte(5));
  G.Data3 = static_cast<uint16_t>(Byte(6) << 8 | Byte(7));
  for (int I = 0; I < 8; ++I) G.Data4[I] = Byte(8 + I);
  *Out = G;
  return true;
}

std::string GuidText(const Guid& G) {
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
  std::vector<uint8_t> Out;
  uint64_t Small = sizeof(SectionHeader) + S.Data.size();
  if (Small < MaxSmallSize) {
    SectionHeader H{};
    PutSize24(H.Size, static_cast<uint32_t>(Small));
    H.Type = S.Type;
    Out.resize(sizeof(H));
    std::memcpy(Out.data(), &H, sizeof(H));
  } else {
    SectionHeader2 H{};
    PutSize24(H.Common.Size, MaxSmallSize);
    H.Common.Type = S.Type;
    H.ExtendedSize = static_cast<uint32_t>(sizeof(SectionHeader2) + S.Data.size());
    Out.resize(sizeof(H));
    std::memcpy(Out.data(), &H, sizeof(H));
  }
  Out.insert(Out.end(), S.Data.begin(), S.Data.end());
  return Out;
}

std::vector<uint8_t> BuildFile(const FileSpec& Spec) {
  std::vector<uint8_t> Data = Spec.RawData;
  for (const Section& S : Spec.Sections) {
    while (Data.size() % SectionAlignment != 0) Data.push_back(0);
    std::vector<uint8_t> Bytes = BuildSection(S);
    Data.insert(Data.end(), Bytes.begin(), Bytes.end());
  }

  bool Large = sizeof(FileHeader) + Data.size() > MaxSmallSize;
  size_t HeaderSize = Large ? sizeof(FileHeader2) : sizeof(FileHeader);
  std::vector<uint8_t> Out(HeaderSize);
  FileHeader2 H{};
  H.Common.Name = Spec.Name;
  H.Common.Type = Spec.Type;
  H.Common.Attributes = static_cast<uint8_t>((Large ? FileAttribLargeFile : 0) | (Spec.Checksummed ? FileAttribChecksum : 0));
  if (Large)
    H.ExtendedSize = HeaderSize + Data.size();
  else
    PutSize24(H.Common.Size, static_cast<uint32_t>(HeaderSize + Data.size()));
  // The header checksum covers the header with the file checksum and the state as zero.
  std::memcpy(Out.data(), &H, HeaderSize);
  Out[offsetof(FileHeader, HeaderChecksum)] = static_cast<uint8_t>(0 - Sum8(Out.data(), HeaderSize));
  Out[offsetof(FileHeader, FileChecksum)] =
      Spec.Checksummed ? static_cast<uint8_t>(0 - Sum8(Data.data(), Data.size())) : FileFixedChecksum;
  uint8_t State = FileStateWritten;
  Out[offsetof(FileHeader, State)] = Spec.ErasePolarity != 0 ? static_cast<uint8_t>(~State) : State;
  Out.insert(Out.end(), Data.begin(), Data.end());
  return Out;
}

bool DescribeFile(const std::vector<uint8_t>& File, std::string* Text) {
  char Line[200];
  if (File.size() < sizeof(FileHeader)) return false;
  FileHeader H;
  std::memcpy(&H, File.data(), sizeof(H));
  bool Large = (H.Attributes & FileAttribLargeFile) != 0;
  size_t HeaderSize = Large ? sizeof(FileHeader2) : sizeof(FileHeader);
  if (File.size() < HeaderSize) return false;
  uint64_t Size = GetSize24(H.Size);
  if (Large) std::memcpy(&Size, File.data() + offsetof(FileHeader2, ExtendedSize), sizeof(Size));
  if (Size < HeaderSize || Size > File.size()) return false;

  std::vector<uint8_t> Header(File.begin(), File.begin() + HeaderSize);
  Header[offsetof(FileHeader, FileChecksum)] = 0;
  Header[offsetof(FileHeader, State)] = 0;
  bool HeaderOk = Sum8(Header.data(), HeaderSize) == 0;
  std::snprintf(Line, sizeof(Line), "file %s type 0x%02X attributes 0x%02X size %llu state 0x%02X header %s\n",
                GuidText(H.Name).c_str(), H.Type, H.Attributes, static_cast<unsigned long long>(Size), H.State,
                HeaderOk ? "ok" : "BAD");
  *Text += Line;
  if (!HeaderOk) return false;

  size_t Offset = HeaderSize;
  while (Offset + sizeof(SectionHeader) <= Size) {
    uint32_t SectionSize = GetSize24(File.data() + Offset);
    uint8_t Type = File[Offset + 3];
    size_t SectionHeaderSize = sizeof(SectionHeader);
    if (SectionSize == MaxSmallSize) {
      if (Offset + sizeof(SectionHeader2) > Size) return false;
      std::memcpy(&SectionSize, File.data() + Offset + 4, 4);
      SectionHeaderSize = sizeof(SectionHeader2);
    }
    if (SectionSize < SectionHeaderSize || Offset + SectionSize > Size) return false;
    std::snprintf(Line, sizeof(Line), "  section type 0x%02X at 0x%zX data %zu bytes\n", Type, Offset,
                  static_cast<size_t>(SectionSize - SectionHeaderSize));
    *Text += Line;
    Offset += SectionSize;
    Offset = (Offset - HeaderSize + SectionAlignment - 1) / SectionAlignment * SectionAlignment + HeaderSize;
  }
  return true;
}

}  // namespace ffstool
