// fwimage over small firmware images built here with other code than its own:
// the simulated platform's FFS builders and walker, and liblzma's .lzma
// encoder and decoder (whose stream ends with a marker, unlike fwimage's).
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "sim/platform/ffs.h"
#include "tests/tools/fwsim_run.h"
#include "tools/fwimage/fwimage.h"

namespace {

namespace ffs = sim::ffs;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using fwimage::FormatError;

constexpr EFI_GUID CoreGuid = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// The expected messages further down spell out some of these GUIDs as text: OldGuid must read
// {A0A0A0A0-0001-0002-0909-090909090901}, and NextGuid and NewGuid appear the same way. Changing a
// value here means changing those strings too.
constexpr EFI_GUID OldGuid = {0xA0A0A0A0, 0x1, 0x2, {9, 9, 9, 9, 9, 9, 9, 1}};
constexpr EFI_GUID NextGuid = {0xB0B0B0B0, 0x1, 0x2, {9, 9, 9, 9, 9, 9, 9, 2}};
constexpr EFI_GUID NewGuid = {0xC0C0C0C0, 0x1, 0x2, {9, 9, 9, 9, 9, 9, 9, 3}};
constexpr EFI_GUID OtherGuid = {0xD0D0D0D0, 0x1, 0x2, {9, 9, 9, 9, 9, 9, 9, 4}};
constexpr EFI_GUID OuterFileGuid = {0xE0E0E0E0, 0x1, 0x2, {9, 9, 9, 9, 9, 9, 9, 5}};
// The 64 bytes of EFI_FIRMWARE_VOLUME_HEADER, which include one block map entry, plus the 8-byte
// zero entry that ends the map. It is a multiple of 8, so a file offset counted from the end of
// the header has the same 8-byte alignment as one counted from the volume start.
constexpr size_t VolumeHeaderSize = 72;

Bytes Filled(size_t Size, uint8_t Value) { return Bytes(Size, Value); }

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on each run and
// platform. Tests use this both for data that does not compress and to tell files apart by
// content.
Bytes Noise(size_t Size, unsigned Seed) {
  std::mt19937 Random(Seed);
  Bytes B(Size);
  for (uint8_t& X : B) X = uint8_t(Random());
  return B;
}

// A file (in the erase-polarity-0 form a packaging tool writes) with one raw section.
Bytes RawSectionFile(const EFI_GUID& Name, uint8_t Type, const Bytes& Data, uint8_t Attributes = 0) {
  // The result is 28 bytes longer than Data: a 24-byte file header and a 4-byte section header.
  // Noise(100, ...) thus becomes a 128-byte file, and callers that need an exact file size
  // subtract 28 first.
  return ffs::BuildFile(Name, Type, Attributes, ffs::BuildSection(EFI_SECTION_RAW, Data), false);
}

// Inverts the state byte alone, so a written file's 0x07 becomes 0xF8. The FFS header checksum
// leaves the state byte out, so it needs no update. Applying this twice with true gives the first
// form back.
Bytes InPolarity(Bytes File, bool Polarity) {
  if (Polarity) File[offsetof(EFI_FFS_FILE_HEADER, State)] ^= 0xFF;
  return File;
}

// A volume of Length bytes: the header with one run of blocks, then the files
// (stored in the volume's polarity) on 8-byte boundaries, the rest erased.
Bytes BuildVolume(const std::vector<Bytes>& Files, size_t Length, bool Polarity) {
  // Length must be a multiple of the 512-byte block and large enough for the header and the
  // aligned files, since the copies below rely on it.
  uint8_t Erased = Polarity ? 0xFF : 0x00;
  Bytes V(Length, Erased);
  EFI_FIRMWARE_VOLUME_HEADER H{};
  H.FileSystemGuid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  H.FvLength = Length;
  H.Signature = EFI_FVH_SIGNATURE;
  H.Attributes = EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | (Polarity ? EFI_FVB2_ERASE_POLARITY : 0);
  H.HeaderLength = VolumeHeaderSize;
  H.Revision = EFI_FVH_REVISION;
  H.BlockMap[0] = {uint32_t(Length / 512), 512};
  // H is 8 bytes shorter than the header area. Without this clearing, the block map's end entry
  // would keep the erase value, 0xFF in a polarity-1 volume, and would not end the map.
  std::memset(V.data(), 0, VolumeHeaderSize);
  std::memcpy(V.data(), &H, sizeof H);
  // The checksum field is still zero while the 16-bit words are summed, so storing the negated sum
  // makes the finished header add up to zero.
  uint16_t Sum = 0;
  for (size_t I = 0; I < VolumeHeaderSize; I += 2) Sum = uint16_t(Sum + (V[I] | V[I + 1] << 8));
  uint16_t Checksum = uint16_t(0 - Sum);
  std::memcpy(V.data() + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum), &Checksum, 2);
  size_t Offset = VolumeHeaderSize;
  for (const Bytes& F : Files) {
    // The gap left by rounding up keeps the erase value. A 3028-byte file at offset 72 ends at
    // 3100, so the next one starts at 3104.
    Offset = FfsAlignUp(Offset, FfsFileAlignment);
    Bytes Stored = InPolarity(F, Polarity);
    std::copy(Stored.begin(), Stored.end(), V.begin() + Offset);
    Offset += F.size();
  }
  return V;
}

// liblzma's .lzma form, with the decoded size written into its header as
// firmware decoders expect.
Bytes Lzma(const Bytes& Data) {
  lzma_stream S = LZMA_STREAM_INIT;
  lzma_options_lzma O;
  lzma_lzma_preset(&O, 6);
  EXPECT_EQ(lzma_alone_encoder(&S, &O), LZMA_OK);
  // Data that does not compress comes out slightly longer than it went in. The spare room lets one
  // lzma_code call finish the stream.
  Bytes Out(Data.size() + Data.size() / 2 + 1024);
  S.next_in = Data.data();
  S.avail_in = Data.size();
  S.next_out = Out.data();
  S.avail_out = Out.size();
  EXPECT_EQ(lzma_code(&S, LZMA_FINISH), LZMA_STREAM_END);
  Out.resize(S.total_out);
  lzma_end(&S);
  // The .lzma header is one properties byte, four bytes of dictionary size and eight of decoded
  // size, which liblzma's encoder leaves as "unknown". The size goes in little-endian from byte 5,
  // so 0x10010 is stored as 10 00 01 and five zeros.
  for (int I = 0; I < 8; ++I) Out[5 + I] = uint8_t(uint64_t(Data.size()) >> (8 * I));
  return Out;
}

// Decodes into a buffer of exactly the size the stream's header claims. Size must cover at least
// the 13-byte header, because the claim is read before the decoder sees any input.
std::optional<Bytes> Unlzma(const uint8_t* Data, size_t Size) {
  lzma_stream S = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&S, UINT64_MAX) != LZMA_OK) return std::nullopt;
  Bytes Out(FfsReadLittleEndian(Data + 5, 8));
  S.next_in = Data;
  S.avail_in = Size;
  S.next_out = Out.data();
  S.avail_out = Out.size();
  lzma_ret R = lzma_code(&S, LZMA_FINISH);
  // Either return code is accepted, so a stream may end with or without a marker. What counts is
  // that the output was filled: a stream that yields less than its header claims gives nullopt.
  bool Ok = (R == LZMA_STREAM_END || R == LZMA_OK) && S.avail_out == 0;
  lzma_end(&S);
  return Ok ? std::optional<Bytes>(Out) : std::nullopt;
}

Bytes GuidedLzmaSection(const Bytes& Inner) {
  Bytes Body(sizeof(EFI_GUID_DEFINED_SECTION_FIELDS));
  // DataOffset counts from the start of the section, so 24 is the 4-byte common header plus the 20
  // bytes of these fields. The LZMA stream follows directly.
  EFI_GUID_DEFINED_SECTION_FIELDS F{LZMA_CUSTOM_DECOMPRESS_GUID, 24, EFI_GUIDED_SECTION_PROCESSING_REQUIRED};
  std::memcpy(Body.data(), &F, sizeof F);
  Bytes Stream = Lzma(Inner);
  Body.insert(Body.end(), Stream.begin(), Stream.end());
  return ffs::BuildSection(EFI_SECTION_GUID_DEFINED, Body);
}

// WalkVolume gets the bytes after the volume header, so the offsets it returns start there.
// Callers add VolumeHeaderSize to get a position in the volume.
ffs::VolumeWalk Walk(const Bytes& Volume, bool Polarity) {
  return ffs::WalkVolume(Bytes(Volume.begin() + VolumeHeaderSize, Volume.end()), Polarity);
}

// The volume with a volume top file ending it and a pad file filling the gap
// before it, as a build lays them out.
Bytes WithTopFile(Bytes Volume, size_t TopFileData) {
  // The state bytes are stored in the polarity-1 form, so Volume must have been built with
  // polarity true.
  Bytes Vtf = InPolarity(RawSectionFile(EFI_FFS_VOLUME_TOP_FILE_GUID, EFI_FV_FILETYPE_RAW, Filled(TopFileData, 0x90)), true);
  std::copy(Vtf.begin(), Vtf.end(), Volume.end() - Vtf.size());
  // EndOffset is where the files at the front end, and the pad file starts at the next 8-byte
  // boundary. In an empty 8192-byte volume with a 1024-byte top file the gap starts at 72. The pad
  // file then has 8192 - 1024 - 72 - 24 = 7072 data bytes, and its 24-byte header makes up the
  // rest.
  size_t GapStart = VolumeHeaderSize + FfsAlignUp(Walk(Volume, true).EndOffset, 8);
  Bytes Pad = ffs::BuildFile({0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                             EFI_FV_FILETYPE_FFS_PAD, 0, Bytes(Volume.size() - Vtf.size() - GapStart - 24, 0xFF), false);
  Pad = InPolarity(Pad, true);
  std::copy(Pad.begin(), Pad.end(), Volume.begin() + GapStart);
  return Volume;
}

// The closing volume of an image, with the reset vector.
Bytes ResetVectorVolume() { return WithTopFile(BuildVolume({}, 8192, true), 1024 - 28); }

// An image as a firmware build lays it out: a main volume whose one file holds
// the DXE volume (after a raw section, as a build pads it) in an LZMA section,
// then the volume with the reset vector.
Bytes CompressedImage(const Bytes& DxeVolume) {
  // The 8 raw bytes and their header take 12 bytes and the next section header 4, so the DXE
  // volume starts at offset 16 of the decoded data and keeps its 8-byte alignment there.
  Bytes Decoded = ffs::JoinSections({ffs::BuildSection(EFI_SECTION_RAW, Filled(8, 0)),
                                     ffs::BuildSection(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, DxeVolume)});
  Bytes Outer = ffs::BuildFile(OuterFileGuid, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, 0, GuidedLzmaSection(Decoded), false);
  // DxeVolumeOf and the tests cut the image at this same 256 KiB, and the reset volume behind it
  // is 8192 bytes long. These sizes have to change together.
  Bytes Image = BuildVolume({Outer}, 256 * 1024, true);
  Bytes Reset = ResetVectorVolume();
  Image.insert(Image.end(), Reset.begin(), Reset.end());
  return Image;
}

// The file type is what marks the volume to edit: an image without such a file is refused with "no
// volume holds the DXE core". The result is the same 3028 bytes on each call, so
// DamagedHeaderImage can call it again to work out where the next file starts.
Bytes DxeCore() { return RawSectionFile(CoreGuid, EFI_FV_FILETYPE_DXE_CORE, Noise(3000, 1)); }

Bytes DxeVolume(std::vector<Bytes> Files, size_t Length = 64 * 1024, bool Polarity = true) {
  // The core goes first, so the files a test passes in start at index 1 of a walk, and the first
  // of them sits at offset 3032 after the header.
  Files.insert(Files.begin(), DxeCore());
  return BuildVolume(Files, Length, Polarity);
}

// The DXE volume of a CompressedImage, taken out the way a firmware core does.
std::optional<Bytes> DxeVolumeOf(const Bytes& Image) {
  // Expects the layout of CompressedImage: one file in the first 256 KiB, holding one GUID-defined
  // section. A different shape, or a stream that does not decode, gives nullopt, so the tests
  // check has_value before they look inside.
  ffs::VolumeWalk Outer = Walk(Bytes(Image.begin(), Image.begin() + 256 * 1024), true);
  if (Outer.Corrupt || Outer.Files.size() != 1) return std::nullopt;
  const ffs::FileInfo& F = Outer.Files[0];
  const uint8_t* Data = Image.data() + VolumeHeaderSize + F.Offset + F.HeaderSize;
  ffs::SectionWalk S = ffs::WalkSections(Data, size_t(F.DataSize()));
  if (S.Malformed || S.Sections.size() != 1 || S.Sections[0].Type != EFI_SECTION_GUID_DEFINED) return std::nullopt;
  const uint8_t* Guided = Data + S.Sections[0].DataOffset;
  EFI_GUID_DEFINED_SECTION_FIELDS Fields;
  std::memcpy(&Fields, Guided, sizeof Fields);
  // The walker's DataOffset already points past the 4-byte section header, while the field counts
  // from the section start. For a field value of 24 the stream is therefore 20 bytes further on.
  size_t SkipToStream = Fields.DataOffset - sizeof(EFI_COMMON_SECTION_HEADER);
  if (!GuidEquals(Fields.SectionDefinitionGuid, LZMA_CUSTOM_DECOMPRESS_GUID)) return std::nullopt;
  std::optional<Bytes> Decoded = Unlzma(Guided + SkipToStream, S.Sections[0].DataSize - SkipToStream);
  if (!Decoded) return std::nullopt;
  ffs::SectionWalk Inner = ffs::WalkSections(Decoded->data(), Decoded->size());
  for (const ffs::SectionInfo& I : Inner.Sections)
    if (I.Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE)
      return Bytes(Decoded->begin() + I.DataOffset, Decoded->begin() + I.DataOffset + I.DataSize);
  return std::nullopt;
}

// CheckFfsFile throws FormatError for a file that is not intact, so test files have to be well
// formed. Source is the name that error messages give the file.
fwimage::NewFile Given(const Bytes& File, const std::string& Source = "given.ffs") {
  return fwimage::CheckFfsFile(Source, File);
}

// The result points into W and is valid only while W lives. It is null when no file has the name.
const ffs::FileInfo* Find(const ffs::VolumeWalk& W, const EFI_GUID& Name) {
  for (const ffs::FileInfo& F : W.Files)
    if (GuidEquals(F.Name, Name)) return &F;
  return nullptr;
}

TEST(FwImage, AddsAFileToTheCompressedDxeVolumeAndKeepsEverythingElse) {
  Bytes Old = RawSectionFile(OldGuid, EFI_FV_FILETYPE_DRIVER, Noise(500, 2));
  Bytes Dxe = DxeVolume({Old});
  Bytes Image = CompressedImage(Dxe);
  Bytes New = RawSectionFile(NewGuid, EFI_FV_FILETYPE_DRIVER, Noise(700, 3));

  fwimage::ImageEdit E = fwimage::EditImage(Image, {Given(New)});
  ASSERT_EQ(E.Image.size(), Image.size());
  // The last 8192 bytes are the reset vector volume, which has to stay at the same distance from
  // the end of the image.
  EXPECT_TRUE(std::equal(Image.end() - 8192, Image.end(), E.Image.end() - 8192)) << "the next volume is untouched";
  EXPECT_TRUE(std::equal(Image.begin(), Image.begin() + VolumeHeaderSize, E.Image.begin())) << "outer volume header";
  ffs::VolumeWalk Outer = Walk(Bytes(E.Image.begin(), E.Image.begin() + 256 * 1024), true);
  ASSERT_FALSE(Outer.Corrupt);
  ASSERT_EQ(Outer.Files.size(), 1u);
  EXPECT_TRUE(Outer.Files[0].DataChecksumOk);
  // What follows the main volume's file must be back in the erased state, with nothing left of the
  // earlier contents.
  EXPECT_TRUE(std::all_of(E.Image.begin() + VolumeHeaderSize + Outer.EndOffset, E.Image.begin() + 256 * 1024,
                          [](uint8_t B) { return B == 0xFF; }));

  std::optional<Bytes> After = DxeVolumeOf(E.Image);
  ASSERT_TRUE(After.has_value()) << "the new LZMA section decodes";
  ASSERT_EQ(After->size(), Dxe.size());
  ffs::VolumeWalk Before = Walk(Dxe, true);
  size_t OldEnd = VolumeHeaderSize + Before.EndOffset;
  EXPECT_TRUE(std::equal(Dxe.begin(), Dxe.begin() + OldEnd, After->begin())) << "files before the new one stay put";
  ffs::VolumeWalk W = Walk(*After, true);
  ASSERT_FALSE(W.Corrupt);
  ASSERT_EQ(W.Files.size(), 3u);
  EXPECT_TRUE(GuidEquals(W.Files[2].Name, NewGuid));
  // After the header the core takes 3028 bytes, the old file runs from 3032 to 3560, and the new
  // one starts at 3560.
  EXPECT_EQ(W.Files[2].Offset, FfsAlignUp(Before.EndOffset, 8));
  Bytes Placed(After->begin() + VolumeHeaderSize + W.Files[2].Offset,
               After->begin() + VolumeHeaderSize + W.Files[2].Offset + New.size());
  // The file was given in the polarity-0 form, so in this polarity-1 volume it may differ in its
  // state byte alone.
  EXPECT_EQ(Placed, InPolarity(New, true));
  EXPECT_TRUE(std::all_of(After->begin() + VolumeHeaderSize + W.EndOffset, After->end(),
                          [](uint8_t B) { return B == 0xFF; }));

  ASSERT_EQ(E.Files.size(), 1u);
  EXPECT_FALSE(E.Files[0].Replaced);
  EXPECT_EQ(E.Files[0].VolumeBytes, New.size());
  EXPECT_TRUE(E.Compressed);
  EXPECT_EQ(E.DxeVolumeLength, Dxe.size());
  // The drop in free space includes the rounding to 8 bytes. Here 3560 + 728 = 4288 is already a
  // multiple of 8, so it is the 728 bytes of the file.
  EXPECT_EQ(E.DxeFreeBefore - E.DxeFreeAfter, FfsAlignUp(Before.EndOffset + New.size(), 8) - Before.EndOffset);
}

TEST(FwImage, ReplacesTheFileOfTheSameNameWhereItWas) {
  Bytes Old = RawSectionFile(OldGuid, EFI_FV_FILETYPE_DRIVER, Noise(300, 4));
  Bytes Next = RawSectionFile(NextGuid, EFI_FV_FILETYPE_DRIVER, Noise(200, 5));
  Bytes Dxe = DxeVolume({Old, Next});
  // The replacement is 600 bytes longer than the file it replaces (928 against 328), so the file
  // behind it has to move from offset 3360 to 3960.
  Bytes Replacement = RawSectionFile(OldGuid, EFI_FV_FILETYPE_DRIVER, Noise(900, 6));

  fwimage::ImageEdit E = fwimage::EditImage(CompressedImage(Dxe), {Given(Replacement)});
  std::optional<Bytes> After = DxeVolumeOf(E.Image);
  ASSERT_TRUE(After.has_value());
  ffs::VolumeWalk Before = Walk(Dxe, true), W = Walk(*After, true);
  ASSERT_FALSE(W.Corrupt);
  ASSERT_EQ(W.Files.size(), 3u);
  EXPECT_TRUE(GuidEquals(W.Files[1].Name, OldGuid));
  EXPECT_EQ(W.Files[1].Offset, Before.Files[1].Offset);
  EXPECT_EQ(W.Files[1].Size, Replacement.size());
  EXPECT_EQ(Bytes(After->begin() + VolumeHeaderSize + W.Files[1].Offset,
                  After->begin() + VolumeHeaderSize + W.Files[1].Offset + Replacement.size()),
            InPolarity(Replacement, true));
  EXPECT_TRUE(GuidEquals(W.Files[2].Name, NextGuid));
  EXPECT_EQ(Bytes(After->begin() + VolumeHeaderSize + W.Files[2].Offset,
                  After->begin() + VolumeHeaderSize + W.Files[2].Offset + Next.size()),
            InPolarity(Next, true))
      << "the file after it moved whole";
  ASSERT_EQ(E.Files.size(), 1u);
  EXPECT_TRUE(E.Files[0].Replaced);
}

TEST(FwImage, StateBytesAndFreeSpaceFollowTheVolumesErasePolarity) {
  // The result must depend on the volume's polarity alone, so a file given in either form has to
  // end up the same. The outer volume stays at polarity 1 throughout, which shows that the inner
  // volume's own attribute is followed.
  for (bool VolumePolarity : {false, true})
    for (bool GivenPolarity : {false, true}) {
      SCOPED_TRACE("volume polarity " + std::to_string(VolumePolarity) + ", file given in polarity " +
                   std::to_string(GivenPolarity) + " form");
      Bytes Dxe = DxeVolume({}, 16 * 1024, VolumePolarity);
      Bytes New = RawSectionFile(NewGuid, EFI_FV_FILETYPE_DRIVER, Noise(100, 7));
      fwimage::ImageEdit E = fwimage::EditImage(CompressedImage(Dxe), {Given(InPolarity(New, GivenPolarity))});
      std::optional<Bytes> After = DxeVolumeOf(E.Image);
      ASSERT_TRUE(After.has_value());
      ffs::VolumeWalk W = Walk(*After, VolumePolarity);
      ASSERT_FALSE(W.Corrupt);
      ASSERT_EQ(W.Files.size(), 2u);
      EXPECT_TRUE(W.Files[1].Live());
      // A completely written file has the three lowest state bits set, 0x07, stored inverted as
      // 0xF8 where erased bytes are 0xFF.
      EXPECT_EQ((*After)[VolumeHeaderSize + W.Files[1].Offset + offsetof(EFI_FFS_FILE_HEADER, State)],
                VolumePolarity ? 0xF8 : 0x07);
      uint8_t Erased = VolumePolarity ? 0xFF : 0x00;
      EXPECT_TRUE(std::all_of(After->begin() + VolumeHeaderSize + W.EndOffset, After->end(),
                              [Erased](uint8_t B) { return B == Erased; }));
    }
}

TEST(FwImage, AlignedFileDataGetsAPadFileBeforeIt) {
  // The data alignment sits in bits 3 to 5 of the FFS attributes, and the value 5 there stands for
  // 4 KiB.
  constexpr uint8_t Align4K = 5 << 3;
  Bytes Dxe = DxeVolume({});
  Bytes New = RawSectionFile(NewGuid, EFI_FV_FILETYPE_DRIVER, Noise(100, 8), Align4K);
  fwimage::ImageEdit E = fwimage::EditImage(CompressedImage(Dxe), {Given(New)});
  std::optional<Bytes> After = DxeVolumeOf(E.Image);
  ASSERT_TRUE(After.has_value());
  ffs::VolumeWalk W = Walk(*After, true);
  ASSERT_FALSE(W.Corrupt);
  ASSERT_EQ(W.Files.size(), 3u);
  EXPECT_EQ(W.Files[1].Type, EFI_FV_FILETYPE_FFS_PAD);
  EXPECT_TRUE(W.Files[1].DataChecksumOk);
  EXPECT_TRUE(GuidEquals(W.Files[2].Name, NewGuid));
  // The file's data is what must be aligned, counted from the volume start, and not its header.
  // The first fit puts the header at 4072 and the data at 4096. The core's end rounds up to 3104,
  // which leaves a 968-byte pad file between them.
  EXPECT_EQ((VolumeHeaderSize + W.Files[2].Offset + W.Files[2].HeaderSize) % 4096, 0u);
  EXPECT_EQ(E.Files[0].VolumeBytes, New.size() + W.Files[1].Size) << "the pad file counts with the file it aligns";
}

TEST(FwImage, VolumeTopFileStaysAtTheEndOfAnUncompressedDxeVolume) {
  // The top file is 512 bytes long with its headers, and a pad file fills the space between it and
  // the core. The new file has to come out of that pad file, as there is no erased space left.
  Bytes Dxe = WithTopFile(DxeVolume({}, 32 * 1024), 512 - 28);
  Bytes Image = Dxe;
  Bytes Reset = ResetVectorVolume();
  Image.insert(Image.end(), Reset.begin(), Reset.end());

  Bytes New = RawSectionFile(NewGuid, EFI_FV_FILETYPE_DRIVER, Noise(2000, 9));
  fwimage::ImageEdit E = fwimage::EditImage(Image, {Given(New)});
  Bytes After(E.Image.begin(), E.Image.begin() + Dxe.size());
  ffs::VolumeWalk W = Walk(After, true);
  ASSERT_FALSE(W.Corrupt);
  ASSERT_EQ(W.Files.size(), 4u);
  EXPECT_TRUE(GuidEquals(W.Files[1].Name, NewGuid));
  EXPECT_EQ(W.Files[2].Type, EFI_FV_FILETYPE_FFS_PAD);
  EXPECT_TRUE(GuidEquals(W.Files[3].Name, EFI_FFS_VOLUME_TOP_FILE_GUID));
  // Firmware finds the volume top file by its position, so it has to end exactly at the volume's
  // last byte.
  EXPECT_EQ(VolumeHeaderSize + W.Files[3].Offset + W.Files[3].Size, Dxe.size());
  EXPECT_FALSE(E.Compressed);
  EXPECT_EQ(E.Files[0].FlashBytes, E.Files[0].VolumeBytes) << "without compression a file takes its own size";
}

TEST(FwImage, EachFilesFlashBytesAreItsShareOfTheCompressedStream) {
  Bytes Dxe = DxeVolume({});
  Bytes Random = RawSectionFile(NewGuid, EFI_FV_FILETYPE_DRIVER, Noise(8000, 10));
  Bytes Zeros = RawSectionFile(OtherGuid, EFI_FV_FILETYPE_DRIVER, Filled(8000, 0));
  fwimage::ImageEdit E = fwimage::EditImage(CompressedImage(Dxe), {Given(Random), Given(Zeros)});
  ASSERT_EQ(E.Files.size(), 2u);
  // The two files have the same size, so the difference in FlashBytes comes from how well each one
  // compresses. The bounds leave room for differences between encoders.
  EXPECT_GE(E.Files[0].FlashBytes, 8000u) << "noise does not compress";
  EXPECT_LT(E.Files[1].FlashBytes, 300u) << "zeros compress to almost nothing";
  EXPECT_EQ(E.Files[1].VolumeBytes, Zeros.size());
  EXPECT_GT(E.SectionAfter, E.SectionBefore + 8000);
}

TEST(FwImage, CompressedFileKeepsDependencyAndNameOutsideItsLzmaSection) {
  // The opcodes TRUE and END, an expression that is met at once.
  Bytes Depex = {0x06, 0x08};
  Bytes Pe32 = Noise(3000, 11);
  // The 3000 noise bytes alone would not shrink, and the size check below needs a file that does.
  Pe32.insert(Pe32.end(), 3000, 0);  // something to compress
  Bytes Name = {'X', 0, 0, 0};
  // Kept as a whole section because the LZMA stream must hold the image section with its header,
  // not just the image bytes.
  Bytes Inner = ffs::BuildSection(EFI_SECTION_PE32, Pe32);
  Bytes File = ffs::BuildFile(NewGuid, EFI_FV_FILETYPE_DRIVER, 0,
                              ffs::JoinSections({ffs::BuildSection(EFI_SECTION_DXE_DEPEX, Depex), Inner,
                                                 ffs::BuildSection(EFI_SECTION_USER_INTERFACE, Name)}),
                              false);
  fwimage::NewFile C = fwimage::CompressFile(Given(File));
  ASSERT_LT(C.File.size(), File.size());
  ffs::VolumeWalk W = ffs::WalkVolume(C.File, false);
  ASSERT_FALSE(W.Corrupt);
  ASSERT_EQ(W.Files.size(), 1u);
  EXPECT_TRUE(GuidEquals(W.Files[0].Name, NewGuid));
  EXPECT_EQ(W.Files[0].Type, EFI_FV_FILETYPE_DRIVER);
  EXPECT_EQ(W.Files[0].Size, C.File.size());
  EXPECT_TRUE(W.Files[0].DataChecksumOk);
  const uint8_t* Data = C.File.data() + W.Files[0].HeaderSize;
  ffs::SectionWalk S = ffs::WalkSections(Data, size_t(W.Files[0].DataSize()));
  ASSERT_FALSE(S.Malformed);
  ASSERT_EQ(S.Sections.size(), 3u);
  EXPECT_EQ(S.Sections[0].Type, EFI_SECTION_DXE_DEPEX);
  EXPECT_EQ(Bytes(Data + S.Sections[0].DataOffset, Data + S.Sections[0].DataOffset + 2), Depex);
  EXPECT_EQ(S.Sections[2].Type, EFI_SECTION_USER_INTERFACE);
  ASSERT_EQ(S.Sections[1].Type, EFI_SECTION_GUID_DEFINED);
  EFI_GUID_DEFINED_SECTION_FIELDS Fields;
  std::memcpy(&Fields, Data + S.Sections[1].DataOffset, sizeof Fields);
  EXPECT_TRUE(GuidEquals(Fields.SectionDefinitionGuid, LZMA_CUSTOM_DECOMPRESS_GUID));
  EXPECT_EQ(Fields.Attributes, EFI_GUIDED_SECTION_PROCESSING_REQUIRED);
  ASSERT_EQ(Fields.DataOffset, 24);
  std::optional<Bytes> Decoded =
      Unlzma(Data + S.Sections[1].DataOffset + 20, S.Sections[1].DataSize - 20);
  ASSERT_TRUE(Decoded.has_value());
  EXPECT_EQ(*Decoded, Inner) << "the image section, header and all, inside";

  // The type is raw and the data is 4000 zeros. It would compress well, so getting it back
  // unchanged shows that the file type decides.
  Bytes Raw = ffs::BuildFile(OtherGuid, EFI_FV_FILETYPE_RAW, 0, Filled(4000, 0), false);
  EXPECT_EQ(fwimage::CompressFile(Given(Raw)).File, Raw) << "a raw file has no sections to compress";
}

// Images and files fwimage must refuse, each with the sentence that says why.
struct Refusal {
  const char* Case;
  // Images and files are functions so that they are built while the test runs and not when the
  // table is initialised, where a FormatError could not be caught.
  std::function<Bytes()> Image;
  std::function<std::vector<fwimage::NewFile>()> Files;
  // A part of the message that is enough to tell this refusal from the others; the test looks for
  // it anywhere in the text.
  const char* Says;
};

Bytes DamagedLzmaImage() {
  Bytes Image = CompressedImage(DxeVolume({}));
  // The section claims more than its stream holds.
  size_t Stream = VolumeHeaderSize + 24 + 24;
  // The stream starts at 72 + 24 + 24 = 120, and its byte 5 is the lowest byte of the decoded
  // size. The decoded data is 65552 bytes, 0x10010, so the claim becomes 0x10020, 16 bytes too
  // many. The outer file has no checksum attribute, so the change does not show up as a bad data
  // checksum first.
  Image[Stream + 5] += 0x10;
  return Image;
}

Bytes FixedFileImage() {
  // The fixed file follows the 128-byte old file at offset 3160. Replacing the old file with one
  // of 428 bytes would push it to 3464, which its attribute forbids.
  Bytes Fixed = RawSectionFile(NextGuid, EFI_FV_FILETYPE_DRIVER, Noise(100, 12), FFS_ATTRIB_FIXED);
  return CompressedImage(DxeVolume({RawSectionFile(OldGuid, EFI_FV_FILETYPE_DRIVER, Noise(100, 13)), Fixed}));
}

Bytes DamagedHeaderImage() {
  Bytes Dxe = DxeVolume({RawSectionFile(OldGuid, EFI_FV_FILETYPE_DRIVER, Noise(100, 14))});
  // Changes the type of the file after the core without updating its header checksum. This happens
  // before compression, so the LZMA section still decodes and the damage is found in the volume
  // itself.
  Dxe[VolumeHeaderSize + FfsAlignUp(DxeCore().size(), 8) + offsetof(EFI_FFS_FILE_HEADER, Type)] ^= 1;
  return CompressedImage(Dxe);
}

std::vector<fwimage::NewFile> OneNewFile() {
  return {Given(RawSectionFile(NewGuid, EFI_FV_FILETYPE_DRIVER, Noise(100, 15)))};
}

// In the "no room" case the core fills a 4096-byte volume up to 3104, leaving 992 bytes for a
// 2028-byte file. The GUID strings follow from the constants at the top.
const Refusal Refusals[] = {
    {"not an image", [] { return Noise(64 * 1024, 16); }, OneNewFile, "no firmware volume in the image"},
    {"no DXE core", [] { return CompressedImage(BuildVolume({}, 16 * 1024, true)); }, OneNewFile,
     "no volume holds the DXE core"},
    {"no room", [] { return CompressedImage(DxeVolume({}, 4096)); },
     [] { return std::vector<fwimage::NewFile>{Given(RawSectionFile(NewGuid, EFI_FV_FILETYPE_DRIVER, Noise(2000, 17)))}; },
     "no room"},
    {"a name twice in the volume",
     [] {
       // Both copies have the name of the file given, so there is no single file to replace.
       Bytes Old = RawSectionFile(OldGuid, EFI_FV_FILETYPE_DRIVER, Noise(100, 18));
       return CompressedImage(DxeVolume({Old, Old}));
     },
     [] { return std::vector<fwimage::NewFile>{Given(RawSectionFile(OldGuid, EFI_FV_FILETYPE_DRIVER, Noise(10, 19)))}; },
     "holds {A0A0A0A0-0001-0002-0909-090909090901} 2 times"},
    {"a name twice among the files", [] { return CompressedImage(DxeVolume({})); },
     [] {
       return std::vector<fwimage::NewFile>{Given(RawSectionFile(NewGuid, EFI_FV_FILETYPE_DRIVER, Noise(10, 20)), "a.ffs"),
                                            Given(RawSectionFile(NewGuid, EFI_FV_FILETYPE_DRIVER, Noise(10, 21)), "b.ffs")};
     },
     "duplicate GUID {C0C0C0C0-0001-0002-0909-090909090903}: a.ffs and b.ffs"},
    {"a damaged LZMA section", DamagedLzmaImage, OneNewFile, "LZMA section: an LZMA section that does not decode"},
    {"a fixed file that would move", FixedFileImage,
     [] { return std::vector<fwimage::NewFile>{Given(RawSectionFile(OldGuid, EFI_FV_FILETYPE_DRIVER, Noise(400, 22)))}; },
     "the fixed file {B0B0B0B0-0001-0002-0909-090909090902} would move"},
    {"a damaged file header", DamagedHeaderImage, OneNewFile, "is damaged"},
};

TEST(FwImage, RefusesWhatItCannotDoWithOneSentence) {
  for (const Refusal& R : Refusals) {
    SCOPED_TRACE(R.Case);
    try {
      // Reaching the next line means nothing was thrown. An exception of another type is not
      // caught here and fails the test as well.
      fwimage::EditImage(R.Image(), R.Files());
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& E) {
      EXPECT_NE(std::string(E.what()).find(R.Says), std::string::npos) << E.what();
      EXPECT_EQ(std::string(E.what()).find('\n'), std::string::npos) << E.what();
    }
  }
}

TEST(FwImage, RefusesAnFfsFileThatIsNotWholeAndIntact) {
  Bytes Good = RawSectionFile(NewGuid, EFI_FV_FILETYPE_DRIVER, Noise(100, 23));
  struct Case {
    const char* Name;
    // Edits a fresh copy of the good file and should trip one check alone. The state and data
    // checksum bytes are left out of the header checksum, so changing them does not show up as a
    // header error.
    std::function<void(Bytes&)> Damage;
    const char* Says;
  } Cases[] = {
      {"header checksum", [](Bytes& F) { F[offsetof(EFI_FFS_FILE_HEADER, Type)] ^= 1; }, "header checksum"},
      {"cut short", [](Bytes& F) { F.resize(F.size() - 1); }, "the file has"},
      {"not written", [](Bytes& F) { F[offsetof(EFI_FFS_FILE_HEADER, State)] = EFI_FILE_HEADER_CONSTRUCTION; },
       "not a completely written"},
      {"data checksum", [](Bytes& F) { F[offsetof(EFI_FFS_FILE_HEADER, FileChecksum)] = 0; }, "data checksum"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes F = Good;
    C.Damage(F);
    try {
      fwimage::CheckFfsFile("bad.ffs", F);
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& E) {
      // A match at position 0 means that the message starts with the name of the file, so a user
      // who gave several can tell which one is bad.
      EXPECT_EQ(std::string(E.what()).rfind("bad.ffs: ", 0), 0u) << E.what();
      EXPECT_NE(std::string(E.what()).find(C.Says), std::string::npos) << E.what();
    }
  }
}

// ---- The command line -----------------------------------------------------------------------------
void WriteFile(const fs::path& Path, const Bytes& B) {
  // The stream is a temporary, closed at the end of this statement, so the data is in the file
  // before the tool is started.
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(B.data()), std::streamsize(B.size()));
}

fwsim_test::CliRun FwImage(const std::string& Args) {
  fs::path Dir = fwsim_test::CaseDir("fwimage_run");
  // Args goes through the shell without quoting, so paths in it must not contain spaces or shell
  // characters. The two redirections go to a directory of their own, apart from the one a test
  // checks for leftovers.
  std::string Command = std::string(FW_BINARY_DIR) + "/tools/fwimage " + Args + " >" + (Dir / "out").string() +
                        " 2>" + (Dir / "err").string();
  int Status = std::system(Command.c_str());
  // A tool ended by a signal gives -1, which matches none of the statuses the tests expect.
  return {WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, fwsim_test::Slurp(Dir / "out"), fwsim_test::Slurp(Dir / "err")};
}

TEST(FwImageCli, BadInputEndsWithOneMessageStatus2AndNothingWritten) {
  fs::path Dir = fwsim_test::CaseDir("fwimage_cli");
  // The DXE volume has 992 bytes free, so small.ffs with 128 bytes fits and big.ffs with 3028 does
  // not. The cases other than "no room" therefore fail for their own reason.
  WriteFile(Dir / "image.fd", CompressedImage(DxeVolume({}, 4096)));
  WriteFile(Dir / "noise.fd", Noise(8192, 24));
  WriteFile(Dir / "small.ffs", RawSectionFile(NewGuid, EFI_FV_FILETYPE_DRIVER, Noise(100, 25)));
  WriteFile(Dir / "same.ffs", RawSectionFile(NewGuid, EFI_FV_FILETYPE_DRIVER, Noise(50, 26)));
  WriteFile(Dir / "big.ffs", RawSectionFile(OtherGuid, EFI_FV_FILETYPE_DRIVER, Noise(3000, 27)));
  Bytes Bad = RawSectionFile(OtherGuid, EFI_FV_FILETYPE_DRIVER, Noise(50, 28));
  Bad[offsetof(EFI_FFS_FILE_HEADER, Type)] ^= 1;
  WriteFile(Dir / "bad.ffs", Bad);
  std::string D = Dir.string() + "/";
  struct Case {
    const char* Name;
    std::string Args;
    const char* Says;
  } Cases[] = {
      {"unparsable image", D + "noise.fd -o " + D + "out.fd " + D + "small.ffs", "no firmware volume"},
      {"no room", D + "image.fd -o " + D + "out.fd " + D + "big.ffs", "no room"},
      {"duplicate GUID", D + "image.fd -o " + D + "out.fd " + D + "small.ffs " + D + "same.ffs", "duplicate GUID"},
      {"damaged FFS file", D + "image.fd -o " + D + "out.fd " + D + "bad.ffs", "bad.ffs: the FFS file header checksum"},
      {"missing FFS file", D + "image.fd -o " + D + "out.fd " + D + "none.ffs", "none.ffs: cannot be read"},
      {"output directory missing", D + "image.fd -o " + D + "no/out.fd " + D + "small.ffs", "no/out.fd"},
      {"no -o", D + "image.fd " + D + "small.ffs", "usage"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Written again before each case, so a run that truncated or replaced the output shows up in
    // that case and does not affect the next.
    WriteFile(Dir / "out.fd", {'o', 'l', 'd'});
    fwsim_test::CliRun R = FwImage(C.Args);
    EXPECT_EQ(R.Exit, 2);
    EXPECT_EQ(R.Err.rfind("fwimage: ", 0), 0u) << R.Err;
    EXPECT_NE(R.Err.find(C.Says), std::string::npos) << R.Err;
    // One line break in total means one message, with no usage text or second error after it.
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
    EXPECT_EQ(fwsim_test::Slurp(Dir / "out.fd"), "old") << "an existing output stays as it was";
    EXPECT_EQ(fwsim_test::LeftoverTemporaries(Dir), 0);
  }
}

TEST(FwImageCli, WritesTheImageAndReportsEachFile) {
  fs::path Dir = fwsim_test::CaseDir("fwimage_ok");
  WriteFile(Dir / "image.fd", CompressedImage(DxeVolume({})));
  Bytes New = RawSectionFile(NewGuid, EFI_FV_FILETYPE_DRIVER, Noise(100, 29));
  WriteFile(Dir / "new.ffs", New);
  fwsim_test::CliRun R = FwImage((Dir / "image.fd").string() + " -o " + (Dir / "new.fd").string() + " " +
                                 (Dir / "new.ffs").string());
  ASSERT_EQ(R.Exit, 0) << R.Err;
  EXPECT_TRUE(R.Err.empty()) << R.Err;
  // The expected text stops before the flash size, which depends on how well the encoder does,
  // while the size in the volume is simply that of the file, 128 bytes.
  EXPECT_NE(R.Out.find("file {C0C0C0C0-0001-0002-0909-090909090903} added: " + std::to_string(New.size()) +
                       " bytes in the volume, "),
            std::string::npos)
      << R.Out;
  std::ifstream In(Dir / "new.fd", std::ios::binary);
  // The extra parentheses keep this from being read as a function declaration.
  Bytes Written((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  std::optional<Bytes> Dxe = DxeVolumeOf(Written);
  ASSERT_TRUE(Dxe.has_value());
  // Walk's result is a temporary, so the pointer from Find is compared with null and not followed.
  EXPECT_NE(Find(Walk(*Dxe, true), NewGuid), nullptr);
  EXPECT_EQ(fwsim_test::LeftoverTemporaries(Dir), 0);
}

}  // namespace
