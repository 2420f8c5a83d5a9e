// Walking firmware volumes and file sections, and laying a volume out again.
#include "tools/ffs/volume.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/ffs/ffstool.h"

namespace ffstool {

namespace {

// Reads a firmware volume into a list of file records and lays it out again with files replaced or
// added. The records hold offsets, not contents, so LayOutVolume needs the same original bytes
// that ParseVolume read. An edit can work from the inside out: ParseSections and ReplaceSection
// change a file's data, RebuildFile puts a matching header before it, and LayOutVolume finds it a
// place and makes new pad files for the gaps. Malformed structures and layouts that do not fit
// raise FormatError, whereas LooksLikeVolume and UserInterfaceName answer with false or an empty
// string.
std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

uint16_t Read16(const uint8_t* P) { return uint16_t(P[0] | P[1] << 8); }
uint32_t Read32(const uint8_t* P) { return uint32_t(FfsReadLittleEndian(P, 4)); }

EFI_GUID ReadGuid(const uint8_t* P) {
  EFI_GUID G;
  std::memcpy(&G, P, sizeof G);
  return G;
}

bool AllBytes(const uint8_t* P, size_t Count, uint8_t Value) {
  return std::all_of(P, P + Count, [Value](uint8_t B) { return B == Value; });
}

// State bits are added one after another as a file moves through its life, so the highest one set
// tells its present state.
uint8_t HighestStateBit(uint8_t State) {
  for (uint8_t Bit = 0x80; Bit != 0; Bit >>= 1)
    if (State & Bit) return Bit;
  return 0;
}

constexpr EFI_GUID PadFileName = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

// Size includes the header, so it must be at least the header's size; callers leave either no gap
// or one that large. The body is filled with the erase value.
Bytes PadFile(uint64_t Size, bool ErasePolarity) {
  Bytes Pad(Size, ErasePolarity ? 0xFF : 0x00);
  EFI_FFS_FILE_HEADER H{};
  H.Name = PadFileName;
  H.Type = EFI_FV_FILETYPE_FFS_PAD;
  FfsSetSize24(H.Size, uint32_t(Size));
  std::memcpy(Pad.data(), &H, sizeof H);
  // Computed while the file checksum and state are still zero, as the format leaves both out of
  // the header sum. Storing the negated sum brings the total to zero modulo 256: a sum of 0x5A
  // stores 0xA6.
  Pad[offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum)] = uint8_t(0 - FfsHeaderSum(Pad.data(), sizeof H));
  Pad[offsetof(EFI_FFS_FILE_HEADER, FileChecksum)] = FFS_FIXED_CHECKSUM;
  Pad[offsetof(EFI_FFS_FILE_HEADER, State)] = ErasePolarity ? uint8_t(~FfsFileStateWritten) : FfsFileStateWritten;
  return Pad;
}

// The smallest offset at or after Position (8-byte aligned) where a file of
// HeaderSize with data alignment Alignment can start, leaving either no gap or
// room for a pad file.
size_t AlignedStart(size_t Position, size_t HeaderSize, uint64_t Alignment) {
  // It is the file's data, not its header, that must be aligned. From position 256 with a 24-byte
  // header and alignment 16, 264 would align the data at 288, but a gap of 8 cannot hold a pad
  // file; 280 leaves 24 and puts the data at 304.
  for (size_t P = Position;; P += FfsFileAlignment) {
    bool Aligned = (P + HeaderSize) % Alignment == 0;
    if (Aligned && (P == Position || P - Position >= sizeof(EFI_FFS_FILE_HEADER))) return P;
  }
}

}  // namespace

// Expects State with the erase polarity already removed, as ParseVolume stores it. A deleted file
// still has its data-valid bit, but a higher bit on top of it, so it does not count.
bool VolumeFile::Live() const {
  uint8_t Top = HighestStateBit(State);
  return Top == EFI_FILE_DATA_VALID || Top == EFI_FILE_MARKED_FOR_UPDATE;
}

// The defined state bits leave bit 7 free, so finding it set means the byte is stored inverted:
// 0xF8 becomes 0x07, while 0x07 stays as it is.
uint8_t CanonicalState(uint8_t StoredState) { return (StoredState & 0x80) ? uint8_t(~StoredState) : StoredState; }

bool LooksLikeVolume(const uint8_t* Data, size_t Size) {
  if (Size < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return false;
  EFI_FIRMWARE_VOLUME_HEADER H;
  std::memcpy(&H, Data, sizeof H);
  if (H.Signature != EFI_FVH_SIGNATURE || H.Revision != EFI_FVH_REVISION) return false;
  // These bounds keep the checksum loop below inside the data, and the even length lets it read
  // whole 16-bit words.
  if (H.HeaderLength < sizeof H || H.HeaderLength % 2 != 0 || H.FvLength < H.HeaderLength || H.FvLength > Size)
    return false;
  if (!GuidEquals(H.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM2_GUID) &&
      !GuidEquals(H.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM3_GUID))
    return false;
  // The header's checksum field is part of the sum, so an intact header adds up to zero modulo
  // 0x10000.
  uint16_t Sum = 0;
  for (size_t I = 0; I < H.HeaderLength; I += 2) Sum = uint16_t(Sum + Read16(Data + I));
  return Sum == 0;
}

Volume ParseVolume(const uint8_t* Data, size_t Size) {
  if (!LooksLikeVolume(Data, Size)) throw FormatError("no valid firmware volume header");
  EFI_FIRMWARE_VOLUME_HEADER H;
  std::memcpy(&H, Data, sizeof H);
  Volume V{};
  V.Length = H.FvLength;
  V.FileSystem = H.FileSystemGuid;
  V.ErasePolarity = (H.Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  size_t Start = H.HeaderLength;
  if (H.ExtHeaderOffset != 0) {
    // The fixed part of the extended header must lie inside the volume before its size field is
    // read.
    if (H.ExtHeaderOffset < H.HeaderLength || H.ExtHeaderOffset + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > V.Length)
      throw FormatError("the volume's extended header lies outside it");
    uint32_t ExtSize = Read32(Data + H.ExtHeaderOffset + offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize));
    // Added in 64 bits, so a huge size cannot wrap around and pass the test.
    if (ExtSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) || H.ExtHeaderOffset + uint64_t(ExtSize) > V.Length)
      throw FormatError("the volume's extended header lies outside it");
    Start = H.ExtHeaderOffset + ExtSize;
  }
  V.FilesStart = FfsAlignUp(Start, FfsFileAlignment);

  size_t Offset = V.FilesStart;
  while (Offset + sizeof(EFI_FFS_FILE_HEADER) <= V.Length) {
    const uint8_t* Header = Data + Offset;
    // A header's worth of erase value marks the start of the free space, so the walk ends here.
    if (AllBytes(Header, sizeof(EFI_FFS_FILE_HEADER), V.Erased())) break;
    VolumeFile F{};
    F.Offset = Offset;
    F.Attributes = Header[offsetof(EFI_FFS_FILE_HEADER, Attributes)];
    F.HeaderSize = FfsFileHeaderSize(F.Attributes);
    // The attributes decide the header's length, and that length must fit before the checksum
    // reads over it.
    if (Offset + F.HeaderSize > V.Length) throw FormatError("the file header at " + Hex(Offset) + " runs past the volume");
    if (FfsHeaderSum(Header, F.HeaderSize) != 0) throw FormatError("the file header at " + Hex(Offset) + " is damaged");
    F.Size = FfsFileSize(Header);
    // Compared with the space left instead of adding to Offset, so an enormous size cannot
    // overflow.
    if (F.Size < F.HeaderSize || F.Size > V.Length - Offset)
      throw FormatError("the file at " + Hex(Offset) + " has an impossible size " + std::to_string(F.Size));
    F.Name = ReadGuid(Header);
    F.Type = Header[offsetof(EFI_FFS_FILE_HEADER, Type)];
    uint8_t Stored = Header[offsetof(EFI_FFS_FILE_HEADER, State)];
    // Kept as on a volume of erase polarity 0, so later tests of the state need not know the
    // polarity.
    F.State = V.ErasePolarity ? uint8_t(~Stored) : Stored;
    V.Files.push_back(F);
    Offset = FfsAlignUp(Offset + F.Size, FfsFileAlignment);
  }
  // Rounding up after the last file can step past the end of a volume whose length is not a
  // multiple of 8.
  V.UsedEnd = std::min<uint64_t>(Offset, V.Length);
  // LayOutVolume refills this space with the erase value, so unknown data here is refused now
  // rather than lost later.
  if (!AllBytes(Data + V.UsedEnd, V.Length - V.UsedEnd, V.Erased()))
    throw FormatError("the free space after " + Hex(V.UsedEnd) + " holds more than the erase value");
  return V;
}

// Everything before the first affected file is copied byte for byte; files from there on are
// placed anew in their old order, then the additions, then the volume top file. Each replacement's
// index refers to Parsed.Files. NewFiles may be null; otherwise it receives a placement for each
// replaced or added file, in layout order.
Bytes LayOutVolume(const uint8_t* Original, const Volume& Parsed, const std::vector<Replacement>& Replacements,
                   const std::vector<Bytes>& Additions, std::vector<Placement>* NewFiles) {
  const std::vector<VolumeFile>& Files = Parsed.Files;
  // A volume top file closes the volume; everything else goes before it.
  size_t Top = Files.size();
  if (!Files.empty() && GuidEquals(Files.back().Name, EFI_FFS_VOLUME_TOP_FILE_GUID)) Top = Files.size() - 1;

  // Additions go in just before the top file, or at the end without one, so layout must restart
  // there at the latest. An earlier replacement moves the restart forward to its own index.
  size_t First = Additions.empty() ? Files.size() : Top;
  for (const Replacement& R : Replacements) First = std::min(First, R.Index);
  while (First > 0 && Files[First - 1].Pad()) --First;  // the pad files before it served its alignment
  size_t Position = First < Files.size() ? Files[First].Offset : Parsed.UsedEnd;

  Bytes Out(Original, Original + Position);
  Out.reserve(Parsed.Length);

  // Items borrow their bytes from the original volume, the replacements or the additions, never
  // from Out, so growing Out does not disturb them.
  struct Item {
    const uint8_t* Bytes;
    uint64_t Size;
    const VolumeFile* Existing;  // null for a new file
  };
  std::vector<Item> Items;
  for (size_t I = First; I < Top; ++I) {
    // Old pad files are dropped, because the gaps they filled may change; Place creates the ones
    // now needed.
    if (Files[I].Pad()) continue;
    auto R = std::find_if(Replacements.begin(), Replacements.end(), [I](const Replacement& X) { return X.Index == I; });
    if (R != Replacements.end())
      Items.push_back({R->File.data(), R->File.size(), nullptr});
    else
      Items.push_back({Original + Files[I].Offset, Files[I].Size, &Files[I]});
  }
  for (const Bytes& A : Additions) Items.push_back({A.data(), A.size(), nullptr});

  auto NoRoom = [&](uint64_t Needed) {
    return FormatError("no room: the files would end at byte " + std::to_string(Needed) + " of a volume of " +
                       std::to_string(Parsed.Length));
  };
  auto Place = [&](const Item& It, size_t At) {
    uint8_t Attributes = It.Bytes[offsetof(EFI_FFS_FILE_HEADER, Attributes)];
    if ((Attributes & FFS_ATTRIB_LARGE_FILE) && !Parsed.LargeFiles())
      throw FormatError("a file of " + std::to_string(It.Size) + " bytes needs a volume that allows large files");
    // A file marked fixed must keep its offset. If changes before it would shift it, the whole
    // layout is refused.
    if (It.Existing && (Attributes & FFS_ATTRIB_FIXED) && At != It.Existing->Offset)
      throw FormatError("the fixed file " + GuidText(It.Existing->Name) + " would move from " +
                        Hex(It.Existing->Offset) + " to " + Hex(At));
    if (At > Out.size()) {
      Bytes Pad = PadFile(At - Out.size(), Parsed.ErasePolarity);
      Out.insert(Out.end(), Pad.begin(), Pad.end());
    }
    size_t Start = Out.size();
    Out.insert(Out.end(), It.Bytes, It.Bytes + It.Size);
    // A new file may carry its state in either polarity, so it is normalized and then stored in
    // this volume's. Existing files already match.
    if (!It.Existing) {
      uint8_t& State = Out[Start + offsetof(EFI_FFS_FILE_HEADER, State)];
      State = Parsed.ErasePolarity ? uint8_t(~CanonicalState(State)) : CanonicalState(State);
    }
  };

  for (const Item& It : Items) {
    uint8_t Attributes = It.Bytes[offsetof(EFI_FFS_FILE_HEADER, Attributes)];
    size_t Aligned = FfsAlignUp(Out.size(), FfsFileAlignment);
    // Up to 7 bytes of alignment filler hold the erase value; larger gaps beyond this point become
    // pad files.
    Out.resize(Aligned, Parsed.Erased());
    size_t At = AlignedStart(Aligned, FfsFileHeaderSize(Attributes), FfsDataAlignment(Attributes));
    if (At + It.Size > Parsed.Length) throw NoRoom(At + It.Size);
    // Taken after alignment, so At - Before is exactly the size of the pad file placed ahead of
    // the new file, or 0.
    size_t Before = Out.size();
    Place(It, At);
    if (!It.Existing && NewFiles) NewFiles->push_back({At, It.Size, At - Before});
  }

  // First lies beyond Top only when nothing is replaced or added; the top file was then already
  // copied with the unchanged part.
  if (Top < Files.size() && First <= Top) {
    const VolumeFile& T = Files[Top];
    size_t Aligned = FfsAlignUp(Out.size(), FfsFileAlignment);
    if (Aligned + T.Size > Parsed.Length) throw NoRoom(Aligned + T.Size);
    // The top file must end on the volume's last byte, so its start is counted back from the end.
    // The room check above keeps this from going negative.
    size_t At = Parsed.Length - T.Size;
    uint64_t Gap = At - Aligned;
    // The gap before it must be empty or hold a pad file: with 24-byte headers a gap of 16 is
    // refused.
    if (At % FfsFileAlignment != 0 || (Gap != 0 && Gap < sizeof(EFI_FFS_FILE_HEADER)) ||
        (At + T.HeaderSize) % FfsDataAlignment(T.Attributes) != 0)
      throw FormatError("the volume top file cannot end the volume after the files before it");
    Out.resize(Aligned, Parsed.Erased());
    Place({Original + T.Offset, T.Size, &T}, At);
  }
  Out.resize(Parsed.Length, Parsed.Erased());
  return Out;
}

// Name, type and state come from the first 24 bytes at Header, while size and header checksum are
// computed for the new data. Large tells whether the volume accepts files too big for the 24-bit
// size.
Bytes RebuildFile(const uint8_t* Header, const Bytes& Data, bool Large) {
  // The large-file flag is cleared first and set again only if needed, so a file that has shrunk
  // returns to the short header.
  uint8_t Attributes = Header[offsetof(EFI_FFS_FILE_HEADER, Attributes)] & uint8_t(~FFS_ATTRIB_LARGE_FILE);
  bool NeedsLarge = sizeof(EFI_FFS_FILE_HEADER) + Data.size() > FfsSize24Max;
  if (NeedsLarge && !Large)
    throw FormatError("a file of " + std::to_string(Data.size()) + " bytes needs a volume that allows large files");
  size_t HeaderSize = NeedsLarge ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  Bytes Out(HeaderSize);
  std::memcpy(Out.data(), Header, sizeof(EFI_FFS_FILE_HEADER));
  Out[offsetof(EFI_FFS_FILE_HEADER, Attributes)] = NeedsLarge ? uint8_t(Attributes | FFS_ATTRIB_LARGE_FILE) : Attributes;
  uint64_t Size = HeaderSize + Data.size();
  if (NeedsLarge) {
    FfsSetSize24(Out.data() + offsetof(EFI_FFS_FILE_HEADER, Size), 0);
    for (int I = 0; I < 8; ++I) Out[offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize) + I] = uint8_t(Size >> (8 * I));
  } else {
    FfsSetSize24(Out.data() + offsetof(EFI_FFS_FILE_HEADER, Size), uint32_t(Size));
  }
  // The sum covers this byte, so the old checksum must be zeroed before the new one is computed.
  Out[offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum)] = 0;
  Out[offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum)] = uint8_t(0 - FfsHeaderSum(Out.data(), HeaderSize));
  // Without the checksum attribute, the file checksum byte copied from the old header stays in
  // place.
  if (Attributes & FFS_ATTRIB_CHECKSUM)
    Out[offsetof(EFI_FFS_FILE_HEADER, FileChecksum)] = uint8_t(0 - FfsSum8(Data.data(), Data.size()));
  Out.insert(Out.end(), Data.begin(), Data.end());
  return Out;
}

// Offsets are relative to Data, the first byte after the file header. A tail shorter than a
// section header is ignored.
std::vector<SectionSpan> ParseSections(const uint8_t* Data, size_t Size) {
  std::vector<SectionSpan> Sections;
  size_t Offset = 0;
  while (Offset + sizeof(EFI_COMMON_SECTION_HEADER) <= Size) {
    FfsSection S;
    if (!FfsReadSection(Data + Offset, Size - Offset, &S))
      throw FormatError("the section at " + Hex(Offset) + " runs past its file");
    Sections.push_back({S.Type, Offset, S.HeaderSize, S.Size});
    Offset = FfsAlignUp(Offset + S.Size, FfsSectionAlignment);
  }
  return Sections;
}

// Section must be complete with its own header. The sections after it are realigned to 4 bytes
// with zero filler: a 10-byte section at offset 0 puts the next one at 12. No filler follows the
// last one.
Bytes ReplaceSection(const uint8_t* Data, const std::vector<SectionSpan>& Sections, size_t Index, const Bytes& Section) {
  Bytes Out(Data, Data + Sections[Index].Offset);
  Out.insert(Out.end(), Section.begin(), Section.end());
  for (size_t I = Index + 1; I < Sections.size(); ++I) {
    Out.resize(FfsAlignUp(Out.size(), FfsSectionAlignment), 0);
    Out.insert(Out.end(), Data + Sections[I].Offset, Data + Sections[I].Offset + Sections[I].Size);
  }
  return Out;
}

// Section must point at the section's own first byte; Span supplies only the sizes, and its offset
// is not added.
GuidedSection ReadGuidedSection(const uint8_t* Section, const SectionSpan& Span) {
  if (Span.Size < Span.HeaderSize + sizeof(EFI_GUID_DEFINED_SECTION_FIELDS))
    throw FormatError("a GUID-defined section too short for its header");
  const uint8_t* Fields = Section + Span.HeaderSize;
  GuidedSection G{ReadGuid(Fields), Read16(Fields + offsetof(EFI_GUID_DEFINED_SECTION_FIELDS, DataOffset)),
                  Read16(Fields + offsetof(EFI_GUID_DEFINED_SECTION_FIELDS, Attributes))};
  // The data offset counts from the section's start, so it must clear both headers. An offset
  // equal to the section's size is allowed and means no data.
  if (G.DataOffset < Span.HeaderSize + sizeof(EFI_GUID_DEFINED_SECTION_FIELDS) || G.DataOffset > Span.Size)
    throw FormatError("a GUID-defined section whose data offset " + std::to_string(G.DataOffset) +
                      " lies outside it");
  return G;
}

// Returns the body without the common section header, which BuildSection adds. The data offset
// must still count that header: 4 + 20 = 24 normally, 8 + 20 = 28 with an extended size.
Section GuidDefinedSection(const EFI_GUID& Guid, uint16_t Attributes, const Bytes& Data) {
  constexpr size_t Fields = sizeof(EFI_GUID_DEFINED_SECTION_FIELDS);
  // Uses >= because the largest 24-bit value is itself the mark of an extended size.
  bool Extended = sizeof(EFI_COMMON_SECTION_HEADER) + Fields + Data.size() >= FfsSize24Max;
  size_t HeaderSize = Extended ? sizeof(EFI_COMMON_SECTION_HEADER2) : sizeof(EFI_COMMON_SECTION_HEADER);
  Bytes Body(Fields);
  EFI_GUID_DEFINED_SECTION_FIELDS F{Guid, uint16_t(HeaderSize + Fields), Attributes};
  std::memcpy(Body.data(), &F, Fields);
  Body.insert(Body.end(), Data.begin(), Data.end());
  return Section{EFI_SECTION_GUID_DEFINED, std::move(Body)};
}

// Looks only at the file's top-level sections and returns the name from the first user-interface
// section; names inside encapsulating sections are not searched.
std::string UserInterfaceName(const uint8_t* File, size_t Size) {
  if (Size < sizeof(EFI_FFS_FILE_HEADER)) return "";
  size_t HeaderSize = FfsFileHeaderSize(File[offsetof(EFI_FFS_FILE_HEADER, Attributes)]);
  uint64_t FileSize = FfsFileSize(File);
  if (HeaderSize > Size || FileSize > Size || FileSize < HeaderSize) return "";
  std::vector<SectionSpan> Sections;
  // Damaged sections make the file nameless here instead of passing the error on to the caller.
  try {
    Sections = ParseSections(File + HeaderSize, size_t(FileSize - HeaderSize));
  } catch (const FormatError&) {
    return "";
  }
  for (const SectionSpan& S : Sections) {
    if (S.Type != EFI_SECTION_USER_INTERFACE) continue;
    std::string Name;
    const uint8_t* Text = File + HeaderSize + S.Offset + S.HeaderSize;
    // Stops at the terminating zero or the section's end, whichever comes first; units outside
    // printable ASCII become '?'.
    for (size_t I = 0; I + 1 < S.Size - S.HeaderSize && (Text[I] || Text[I + 1]); I += 2)
      Name += Text[I + 1] == 0 && Text[I] >= 0x20 && Text[I] < 0x7F ? char(Text[I]) : '?';
    return Name;
  }
  return "";
}

}  // namespace ffstool
