// The firmware-volume model: FFS files and sections as stored, the volume walk,
// and ReadFile / ReadSection with Framework semantics.
#include "sim/platform/firmware_volume.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/common/sim_fixture.h"

namespace {

using sim::Json;
namespace ffs = sim::ffs;

// Checks the simulated firmware volume at two levels. The first tests build files and sections as
// raw bytes, place them in a volume image and walk it back, with no platform involved. The later
// ones put volumes into a JSON profile, construct a platform from it, and read the files through
// the protocol interface as firmware would. The two file names here are shared by both levels, as
// binary GUIDs for building and lookup and as text for profiles, so each pair must stay in step.
constexpr EFI_GUID kFileA = {0x0B7D8E2A, 0x6C41, 0x4F3E, {0x9A, 0x5D, 0x2E, 0x81, 0xC4, 0x7F, 0x0A, 0x13}};
constexpr EFI_GUID kFileB = {0x5E2C7A90, 0x1B3D, 0x4C8F, {0xA6, 0x07, 0x3D, 0x92, 0x4B, 0xE1, 0x58, 0x76}};
const char* const kFileAText = "0B7D8E2A-6C41-4F3E-9A5D-2E81C47F0A13";
const char* const kFileBText = "5E2C7A90-1B3D-4C8F-A607-3D924BE15876";

std::vector<uint8_t> Bytes(std::initializer_list<int> Values) {
  std::vector<uint8_t> Out;
  for (int V : Values) Out.push_back(uint8_t(V));
  return Out;
}

// The step of 3 shares no factor with 256, so values repeat only after 256 bytes. In the short
// runs used here a copy that is shifted or cut therefore compares unequal.
std::vector<uint8_t> Pattern(uint8_t First, size_t Count) {
  std::vector<uint8_t> Out(Count);
  for (size_t I = 0; I < Count; ++I) Out[I] = uint8_t(First + 3 * I);
  return Out;
}

std::string HexOf(const std::vector<uint8_t>& Data) {
  std::string Text;
  // Two hex digits and the terminator that snprintf adds.
  char Byte[3];
  for (uint8_t B : Data) std::snprintf(Byte, sizeof Byte, "%02X", B), Text += Byte;
  return Text;
}

// F must come from a walk of this same volume, because its offset counts from the start of
// V.Image. The header size is taken from F, since it is 24 or 32 bytes depending on the file.
std::vector<uint8_t> DataOf(const sim::FirmwareVolume& V, const ffs::FileInfo& F) {
  auto First = V.Image.begin() + ptrdiff_t(F.Offset + F.HeaderSize);
  return std::vector<uint8_t>(First, First + ptrdiff_t(F.DataSize()));
}

// ---- Files as stored -----------------------------------------------------------------------

TEST(FfsFile, HeaderIsLaidOutAsStored) {
  // The first three GUID fields are stored little-endian, so 0x0B7D8E2A becomes 2A 8E 7D 0B. The
  // data bytes add up to 0x0F, and the checksum 0xF1 brings that to 0x100, which is zero in eight
  // bits. The header checksum 0x22 does the same for name, type, attributes and size, which add up
  // to 0xDE in eight bits; the state and the data checksum stay out of that sum.
  std::vector<uint8_t> File = ffs::BuildFile(kFileA, EFI_FV_FILETYPE_RAW, 0, Bytes({1, 2, 3, 4, 5}));
  // Name, header checksum, data checksum, type, attributes (checksummed), size 29, state written.
  EXPECT_EQ(File, Bytes({0x2A, 0x8E, 0x7D, 0x0B, 0x41, 0x6C, 0x3E, 0x4F, 0x9A, 0x5D, 0x2E, 0x81, 0xC4, 0x7F, 0x0A,
                         0x13, 0x22, 0xF1, 0x01, 0x40, 0x1D, 0x00, 0x00, 0x07, 0x01, 0x02, 0x03, 0x04, 0x05}));

  sim::FirmwareVolume V;  // erase polarity 1: the state byte is stored inverted
  V.AddFile(File);
  // The written state 0x07 inverted is 0xF8. The field offset can index the image directly because
  // the first file starts at offset 0.
  EXPECT_EQ(V.Image[offsetof(EFI_FFS_FILE_HEADER, State)], 0xF8);
  ffs::FileInfo F;
  ASSERT_TRUE(V.FindFile(kFileA, F));
  // The raw state byte has three bits set, but the walk undoes the polarity and reports just the
  // highest of them, which is the state that counts.
  EXPECT_EQ(F.State, EFI_FILE_DATA_VALID);
  EXPECT_EQ(DataOf(V, F), Bytes({1, 2, 3, 4, 5}));
}

TEST(FfsFile, EveryHeaderFormWalksBackToItsData) {
  const std::vector<uint8_t> Data = Pattern(0x11, 37);
  for (bool Polarity : {false, true})
    for (bool Checksummed : {false, true})
      for (bool Large : {false, true}) {
        SCOPED_TRACE(testing::Message() << "polarity " << Polarity << " checksummed " << Checksummed << " large "
                                        << Large);
        sim::FirmwareVolume V;
        V.ErasePolarity = Polarity;
        // A 25-byte file (24 of header, 1 of data) ahead of the one under test makes the walk
        // cross padding: the next 8-byte boundary after 25 is 32.
        V.AddFile(ffs::BuildFile(kFileB, EFI_FV_FILETYPE_RAW, 0, Bytes({9})));
        V.AddFile(ffs::BuildFile(kFileA, EFI_FV_FILETYPE_FREEFORM, 0, Data, Checksummed, Large));
        // The fill has to match the polarity, since that is what lets the walk tell erased space
        // from a damaged header and finish without reporting corruption.
        V.Image.resize(V.Image.size() + 64, Polarity ? 0xFF : 0x00);  // erased space after the files

        ffs::VolumeWalk Walk = V.Walk();
        EXPECT_FALSE(Walk.Corrupt);
        ASSERT_EQ(Walk.Files.size(), 2u);
        const ffs::FileInfo& F = Walk.Files[1];
        EXPECT_EQ(F.Offset, 32u) << "files start on 8-byte boundaries";
        EXPECT_EQ(F.HeaderSize, Large ? 32u : 24u);
        // That is 61 bytes with the short header and 69 with the large one. The padding between
        // files is not part of the size.
        EXPECT_EQ(F.Size, F.HeaderSize + Data.size());
        EXPECT_TRUE(F.DataChecksumOk);
        EXPECT_TRUE(F.Live());
        EXPECT_EQ(F.Type, EFI_FV_FILETYPE_FREEFORM);
        EXPECT_EQ(V.Image[F.Offset + offsetof(EFI_FFS_FILE_HEADER, State)], Polarity ? 0xF8 : 0x07);
        EXPECT_EQ(FfsHeaderSum(&V.Image[F.Offset], F.HeaderSize), 0);
        EXPECT_EQ(DataOf(V, F), Data);
      }
}

// Two files with the same name go into one volume, and the lookup has to return the first copy
// that is both live and intact. The second copy is always good, so whichever data comes back tells
// if the first was passed over.
TEST(FfsFile, OnlyLiveIntactCopiesAreServed) {
  struct Case {
    const char* Name;
    uint8_t FirstState;     // 0: as written
    bool CorruptFirstData;  // flip a data byte of the first copy
    bool FirstServed;
  };
  // The highest state bit decides. A copy marked for update still counts, because its replacement
  // may not be complete yet, while the deleted bit overrules the lower bits that remain set
  // beneath it.
  const std::vector<Case> Cases = {
      {"written", 0, false, true},
      {"marked for update", FfsFileStateWritten | EFI_FILE_MARKED_FOR_UPDATE, false, true},
      {"deleted", FfsFileStateWritten | EFI_FILE_MARKED_FOR_UPDATE | EFI_FILE_DELETED, false, false},
      {"header valid, data not yet", EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID, false, false},
      {"data checksum wrong", 0, true, false},
  };
  const std::vector<uint8_t> First = Pattern(0x40, 20), Second = Pattern(0x80, 12);
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    sim::FirmwareVolume V;
    V.AddFile(ffs::BuildFile(kFileA, EFI_FV_FILETYPE_RAW, 0, First), C.FirstState);
    // Flipping the lowest bit moves the byte sum by one, so the data checksum cannot still match.
    // The header stays valid, which is why the walk can step over this file and reach the second
    // copy.
    if (C.CorruptFirstData) V.Image[sizeof(EFI_FFS_FILE_HEADER) + 3] ^= 0x01;
    V.AddFile(ffs::BuildFile(kFileA, EFI_FV_FILETYPE_RAW, 0, Second));
    ffs::FileInfo F;
    ASSERT_TRUE(V.FindFile(kFileA, F));
    EXPECT_EQ(DataOf(V, F), C.FirstServed ? First : Second);
  }
}

TEST(FfsFile, DamagedHeaderEndsTheWalk) {
  // The name, type and size bytes are all covered by the header checksum, so flipping one bit in
  // any of them breaks it.
  for (size_t Byte : {size_t(0), offsetof(EFI_FFS_FILE_HEADER, Type), offsetof(EFI_FFS_FILE_HEADER, Size)}) {
    SCOPED_TRACE(Byte);
    sim::FirmwareVolume V;
    V.AddFile(ffs::BuildFile(kFileA, EFI_FV_FILETYPE_RAW, 0, Pattern(1, 10)));
    // Start of the second file. The first takes 24 + 10 = 34 bytes, so this gives 34 + 8 - 2 = 40.
    // The formula needs a first file that does not already end on an 8-byte boundary; for one that
    // does, it would point 8 bytes too far.
    size_t Second = V.Image.size() + 8 - V.Image.size() % 8;
    V.AddFile(ffs::BuildFile(kFileB, EFI_FV_FILETYPE_RAW, 0, Pattern(2, 10)));
    // An intact file with the same name after the damaged one: the lookup below would find it if
    // the walk tried to pick up again further on.
    V.AddFile(ffs::BuildFile(kFileB, EFI_FV_FILETYPE_RAW, 0, Pattern(3, 10)));
    V.Image[Second + Byte] ^= 0x10;

    ffs::VolumeWalk Walk = V.Walk();
    EXPECT_TRUE(Walk.Corrupt);
    ASSERT_EQ(Walk.Files.size(), 1u);
    ffs::FileInfo F;
    EXPECT_TRUE(V.FindFile(kFileA, F));
    EXPECT_FALSE(V.FindFile(kFileB, F)) << "nothing past a damaged header is trusted";
  }
}

TEST(FfsFile, SizeBeyondTheVolumeIsCorrupt) {
  sim::FirmwareVolume V;
  V.AddFile(ffs::BuildFile(kFileA, EFI_FV_FILETYPE_RAW, 0, Pattern(1, 40)));
  // The header, checksum included, is untouched, so only comparing its size of 64 with the 63
  // bytes left can catch this.
  V.Image.resize(V.Image.size() - 1);  // the last data byte is missing
  ffs::VolumeWalk Walk = V.Walk();
  EXPECT_TRUE(Walk.Corrupt);
  EXPECT_TRUE(Walk.Files.empty());
}

// ---- Sections ----------------------------------------------------------------------------

TEST(FfsSections, SectionsFollowEachOtherOnFourByteBoundaries) {
  std::vector<std::vector<uint8_t>> Sections;
  // Data sizes 1 to 5 with a 4-byte header cover each possible padding. Size 1 ends at 5 and is
  // padded to 8, while size 4 fills 24 to 32 exactly and needs none.
  for (size_t Size = 1; Size <= 5; ++Size)
    Sections.push_back(ffs::BuildSection(uint8_t(0x10 + Size), Pattern(uint8_t(Size), Size)));
  std::vector<uint8_t> Joined = ffs::JoinSections(Sections);
  ffs::SectionWalk Walk = ffs::WalkSections(Joined.data(), Joined.size());
  EXPECT_FALSE(Walk.Malformed);
  ASSERT_EQ(Walk.Sections.size(), 5u);
  const size_t ExpectedOffsets[] = {4, 12, 20, 28, 36};  // header at 0, 8, 16, 24, 32
  for (size_t I = 0; I < 5; ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(Walk.Sections[I].Type, 0x11 + I);
    EXPECT_EQ(Walk.Sections[I].DataOffset, ExpectedOffsets[I]);
    EXPECT_EQ(Walk.Sections[I].DataSize, I + 1);
  }
  EXPECT_EQ(Joined.size(), 32u + 4 + 5) << "no padding after the last section";
}

TEST(FfsSections, ExtendedSizeHeaderIsRead) {
  // Size field 0xFFFFFF, then a 32-bit size of 12: an 8-byte header and 4 bytes of data.
  std::vector<uint8_t> Data = Bytes({0xFF, 0xFF, 0xFF, 0x19, 12, 0, 0, 0, 0xA1, 0xA2, 0xA3, 0xA4});
  ffs::SectionWalk Walk = ffs::WalkSections(Data.data(), Data.size());
  EXPECT_FALSE(Walk.Malformed);
  ASSERT_EQ(Walk.Sections.size(), 1u);
  EXPECT_EQ(Walk.Sections[0].Type, 0x19);
  EXPECT_EQ(Walk.Sections[0].DataOffset, 8u);
  EXPECT_EQ(Walk.Sections[0].DataSize, 4u);
}

TEST(FfsSections, MalformedSectionsStopTheWalkInsideTheFile) {
  // Exactly 8 bytes, so each tail appended below starts on a 4-byte boundary and is read as the
  // next section header without any padding.
  const std::vector<uint8_t> Good = ffs::BuildSection(0x19, Bytes({1, 2, 3, 4}));
  struct Case {
    const char* Name;
    std::vector<uint8_t> Tail;  // after one good section
  };
  // A zero size deserves its own case because a walk that merely added it to the offset would
  // never move on. The extended size of 6 is wrong for the same reason as the plain size of 2: it
  // is less than the header, so subtracting the header would wrap around.
  const std::vector<Case> Cases = {
      {"size beyond the file", Bytes({0x10, 0, 0, 0x19, 1, 2})},
      {"size smaller than its header", Bytes({0x02, 0, 0, 0x19})},
      {"zero size", Bytes({0, 0, 0, 0})},
      {"header cut short", Bytes({0x08, 0})},
      {"extended header cut short", Bytes({0xFF, 0xFF, 0xFF, 0x19, 0x10})},
      {"extended size smaller than its header", Bytes({0xFF, 0xFF, 0xFF, 0x19, 6, 0, 0, 0})},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Exactly sized, so a read past the end is caught by the sanitizers.
    std::vector<uint8_t> Data = Good;
    Data.insert(Data.end(), C.Tail.begin(), C.Tail.end());
    auto Heap = std::make_unique<uint8_t[]>(Data.size());
    std::memcpy(Heap.get(), Data.data(), Data.size());
    ffs::SectionWalk Walk = ffs::WalkSections(Heap.get(), Data.size());
    EXPECT_TRUE(Walk.Malformed);
    // Damage ends the walk but does not discard what was read before it.
    ASSERT_EQ(Walk.Sections.size(), 1u);
    EXPECT_EQ(Walk.Sections[0].DataSize, 4u);
  }
}

// ---- The protocol ------------------------------------------------------------------------

class FirmwareVolumeProtocolTest : public ::testing::Test {
 protected:
  // Must run before Volumes or Fv, which both go through Plat. A second call would replace the
  // platform, so interface pointers taken earlier must not be used after it.
  void Boot(const Json& Volumes) {
    Json Profile = Json::parse(simtest::MinimalProfile());
    Profile["firmware_volumes"] = Volumes;
    Plat = simtest::MakePlatform(Profile.dump());
  }
  sim::FirmwareVolumes& Volumes() { return *Plat->Find<sim::FirmwareVolumes>(); }
  // Looks the interface up by the volume's own handle, because with several volumes each one
  // installs the same protocol GUID.
  EFI_FIRMWARE_VOLUME_PROTOCOL* Fv(size_t Index = 0) {
    return static_cast<EFI_FIRMWARE_VOLUME_PROTOCOL*>(
        Plat->Core().HandleInterface(Volumes().Volume(Index).Handle, EFI_FIRMWARE_VOLUME_PROTOCOL_GUID));
  }
  // Size must lie within the buffer. Where a volume misreports its size, the caller passes the
  // real one instead.
  std::vector<uint8_t> At(const void* Buffer, size_t Size) {
    auto* B = static_cast<const uint8_t*>(Buffer);
    return std::vector<uint8_t>(B, B + Size);
  }
  std::unique_ptr<sim::Platform> Plat;
};

TEST_F(FirmwareVolumeProtocolTest, ReadFileAllocatesQueriesOrFillsTheCallersBuffer) {
  const std::vector<uint8_t> Data = Pattern(0x21, 50);
  Boot(Json::array({Json::array({{{"guid", kFileAText}, {"content", HexOf(Data)}, {"authentication_status", 2}}})}));
  EFI_FIRMWARE_VOLUME_PROTOCOL* V = Fv();
  UINTN Size = 0;
  uint8_t Type = 0;
  // Starting from 0xFFFF shows that the expected 0 was really written.
  uint32_t Attributes = 0xFFFF, Auth = 0;

  // Null buffer: only size, type and attributes.
  uint64_t Allocations = Plat->Core().AllocationCount();
  ASSERT_EQ(V->ReadFile(V, &kFileA, nullptr, &Size, &Type, &Attributes, &Auth), EFI_SUCCESS);
  EXPECT_EQ(Size, Data.size());
  EXPECT_EQ(Type, EFI_FV_FILETYPE_RAW);
  EXPECT_EQ(Attributes, 0u);
  EXPECT_EQ(Auth, 2u);
  EXPECT_EQ(Plat->Core().AllocationCount(), Allocations);

  // *Buffer null: a pool buffer with the data.
  void* Buffer = nullptr;
  ASSERT_EQ(V->ReadFile(V, &kFileA, &Buffer, &Size, &Type, &Attributes, &Auth), EFI_SUCCESS);
  const sim::PoolBuffer* Pool = Plat->Core().FindBuffer(Buffer);
  ASSERT_NE(Pool, nullptr);
  EXPECT_EQ(Pool->Size, Data.size());
  EXPECT_EQ(Pool->Type, EfiBootServicesData);
  EXPECT_EQ(At(Buffer, Size), Data);

  // The caller's buffer: truncated with a warning, or filled.
  for (UINTN Room : {UINTN(10), UINTN(50), UINTN(64)}) {
    SCOPED_TRACE(Room);
    // 64 bytes is the largest room tried and more than the 50 bytes of data, so the guard byte
    // checked at the end of the loop exists in all three cases.
    std::vector<uint8_t> Mine(64, 0xEE);
    void* Into = Mine.data();
    Size = Room;
    EFI_STATUS Status = V->ReadFile(V, &kFileA, &Into, &Size, &Type, &Attributes, &Auth);
    size_t Copied = Room < Data.size() ? Room : Data.size();
    // The short case returns a warning, which EFI_ERROR does not count as a failure. Size then
    // holds the 10 bytes copied, not the 50 the file has, so a caller must look at the status to
    // notice the truncation.
    EXPECT_EQ(Status, Room < Data.size() ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS);
    EXPECT_EQ(Size, Copied);
    EXPECT_EQ(Into, Mine.data());
    EXPECT_EQ(std::vector<uint8_t>(Mine.begin(), Mine.begin() + ptrdiff_t(Copied)),
              std::vector<uint8_t>(Data.begin(), Data.begin() + ptrdiff_t(Copied)));
    EXPECT_EQ(Mine[Copied], 0xEE) << "nothing written past what was copied";
  }

  EXPECT_EQ(V->ReadFile(V, &kFileB, &Buffer, &Size, &Type, &Attributes, &Auth), EFI_NOT_FOUND);
}

TEST_F(FirmwareVolumeProtocolTest, FileAttributesReportTheDataAlignment) {
  // Pairs of stored FFS attributes and the attributes ReadFile reports. Bits 0x38 hold an index
  // that maps to a power of two: 0x08 is index 1 and gives 4, for 16 bytes. With 0x02 set the
  // result is 17 plus the index, so 0x3A gives 17 + 7 = 24. Bit 0x04 becomes 0x100, so 0x2C is
  // index 5, giving 12, with 0x100 added: 0x10C.
  const std::vector<std::pair<int, uint32_t>> Cases = {
      {0x00, 0}, {0x08, 4}, {0x10, 7}, {0x38, 16}, {0x3A, 24}, {0x02, 17}, {0x04, 0x100}, {0x2C, 0x10C},
  };
  Json Files = Json::array();
  std::vector<EFI_GUID> Names;
  for (size_t I = 0; I < Cases.size(); ++I) {
    EFI_GUID G = kFileA;
    // Changing the last GUID byte gives each file a name of its own, so one volume can hold all
    // the cases.
    G.Data4[7] = uint8_t(I);
    Names.push_back(G);
    Files.push_back({{"guid", sim::GuidToString(G)}, {"attributes", Cases[I].first}, {"content", "00"}});
  }
  Boot(Json::array({Files}));
  EFI_FIRMWARE_VOLUME_PROTOCOL* V = Fv();
  for (size_t I = 0; I < Cases.size(); ++I) {
    SCOPED_TRACE(testing::Message() << "FFS attributes " << Cases[I].first);
    UINTN Size = 0;
    uint8_t Type = 0;
    uint32_t Attributes = 0xFFFF, Auth = 0;
    ASSERT_EQ(V->ReadFile(V, &Names[I], nullptr, &Size, &Type, &Attributes, &Auth), EFI_SUCCESS);
    EXPECT_EQ(Attributes, Cases[I].second);
  }
}

TEST_F(FirmwareVolumeProtocolTest, ReadSectionFindsEachInstanceAndNothingAfterTheLast) {
  Boot(Json::array({Json::array({
      {{"guid", kFileAText},
       {"sections", Json::array({{{"type", "0x19"}, {"content", "A1A2A3"}},
                                 {{"type", "0x15"}, {"content", "55004900000000"}},
                                 {{"type", "0x19"}, {"content", "B1B2B3B4B5"}}})}},
      {{"guid", kFileBText}, {"content", "0500001901"}},  // a raw file: no sections even if it looks like one
  })}));
  EFI_FIRMWARE_VOLUME_PROTOCOL* V = Fv();
  struct Case {
    uint8_t Type;
    UINTN Instance;
    EFI_STATUS Status;
    std::vector<uint8_t> Data;
  };
  // Instances count from 0 among sections of the requested type only, so 0x19 instance 1 is the
  // third section in the file.
  const std::vector<Case> Cases = {
      {0x19, 0, EFI_SUCCESS, Bytes({0xA1, 0xA2, 0xA3})},
      {0x19, 1, EFI_SUCCESS, Bytes({0xB1, 0xB2, 0xB3, 0xB4, 0xB5})},
      {0x19, 2, EFI_NOT_FOUND, {}},
      {0x15, 0, EFI_SUCCESS, Bytes({0x55, 0x00, 0x49, 0x00, 0x00, 0x00, 0x00})},
      {0x10, 0, EFI_NOT_FOUND, {}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(C.Type) << " instance " << C.Instance);
    // Null again for each case: it asks for a fresh pool buffer, and it lets the failing cases
    // show that nothing was stored.
    void* Buffer = nullptr;
    UINTN Size = 0;
    uint32_t Auth = 0;
    EXPECT_EQ(V->ReadSection(V, &kFileA, C.Type, C.Instance, &Buffer, &Size, &Auth), C.Status);
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(Size, C.Data.size());
      EXPECT_EQ(At(Buffer, Size), C.Data);
    } else {
      EXPECT_EQ(Buffer, nullptr);
    }
  }
  void* Buffer = nullptr;
  UINTN Size = 0;
  uint32_t Auth = 0;
  // The content would parse as a 5-byte section of type 0x19 with one data byte. The file type is
  // what rules it out, and the answer is not found rather than corrupted.
  EXPECT_EQ(V->ReadSection(V, &kFileB, 0x19, 0, &Buffer, &Size, &Auth), EFI_NOT_FOUND);
}

TEST_F(FirmwareVolumeProtocolTest, MalformedSectionsAreReportedNotOverrun) {
  // One good raw section, then a header claiming more than the file holds.
  Boot(Json::array({Json::array({{{"guid", kFileAText},
                                  {"type", 2},
                                  {"content",
                                   "06000019C1C2"
                                   "0000"
                                   "40000019"}}})}));
  EFI_FIRMWARE_VOLUME_PROTOCOL* V = Fv();
  void* Buffer = nullptr;
  UINTN Size = 0;
  uint32_t Auth = 0;
  // The first section is 6 bytes, padded to 8. The header after it claims 0x40 bytes where 4
  // remain, but instance 0 is found before the walk gets there.
  ASSERT_EQ(V->ReadSection(V, &kFileA, 0x19, 0, &Buffer, &Size, &Auth), EFI_SUCCESS);
  EXPECT_EQ(At(Buffer, Size), Bytes({0xC1, 0xC2}));
  Buffer = nullptr;
  // Finding instance 1 means passing the bad header, so the result is corruption. Not found would
  // wrongly say that the file had been searched to its end.
  EXPECT_EQ(V->ReadSection(V, &kFileA, 0x19, 1, &Buffer, &Size, &Auth), EFI_VOLUME_CORRUPTED);
}

TEST_F(FirmwareVolumeProtocolTest, FailedAllocationLeavesTheOutputsAlone) {
  Boot(Json::array({Json::array({{{"guid", kFileAText}, {"content", "0102030405"}}})}));
  EFI_FIRMWARE_VOLUME_PROTOCOL* V = Fv();
  // Makes the very next allocation fail. The count is read after Boot, so anything allocated while
  // booting is already included.
  Plat->Core().FailAllocationAt = Plat->Core().AllocationCount() + 1;
  void* Buffer = nullptr;
  // Distinct nonzero values, so that a write to any output before the allocation failed would
  // show.
  UINTN Size = 1234;
  uint8_t Type = 0x77;
  uint32_t Attributes = 0x5555, Auth = 0x6666;
  EXPECT_EQ(V->ReadFile(V, &kFileA, &Buffer, &Size, &Type, &Attributes, &Auth), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Buffer, nullptr);
  EXPECT_EQ(Size, 1234u);
  EXPECT_EQ(Type, 0x77);
  EXPECT_EQ(Attributes, 0x5555u);
  EXPECT_EQ(Auth, 0x6666u);
}

TEST_F(FirmwareVolumeProtocolTest, FaultsFromTheProfile) {
  // A volume is either a plain array of files or an object that holds the files together with
  // faults. The status is EFI_DEVICE_ERROR as a 64-bit value. The reported size is 4 GiB + 2,
  // whose low 32 bits equal the true size of 2, so code that cuts it to 32 bits would appear to
  // work.
  Boot(Json::array({
      {{"files", Json::array({{{"guid", kFileAText}, {"content", "01"}}})}, {"unobtainable", true}},
      {{"files", Json::array({{{"guid", kFileAText}, {"content", "02"}}})}, {"read_file_status", "0x8000000000000007"}},
      Json::array({{{"guid", kFileAText}, {"content", "0304"}, {"reported_size", "0x100000002"}}}),
  }));
  EFI_BOOT_SERVICES* Bs = Plat->Core().BootServices();
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, nullptr, &Count, &Handles),
            EFI_SUCCESS);
  ASSERT_EQ(Count, 3u) << "an unobtainable volume is still listed";
  void* Interface = nullptr;
  // Relies on handles being listed in profile order, which makes the first one the unobtainable
  // volume.
  EXPECT_EQ(Bs->HandleProtocol(Handles[0], &EFI_FIRMWARE_VOLUME_PROTOCOL_GUID, &Interface), EFI_UNSUPPORTED);
  Bs->FreePool(Handles);

  void* Buffer = nullptr;
  UINTN Size = 0;
  uint8_t Type = 0;
  uint32_t Attributes = 0, Auth = 0;
  EXPECT_EQ(Fv(1)->ReadFile(Fv(1), &kFileA, &Buffer, &Size, &Type, &Attributes, &Auth), EFI_DEVICE_ERROR);
  // The next call depends on this too: with a non-null pointer ReadFile would take it as the
  // caller's buffer instead of allocating one.
  EXPECT_EQ(Buffer, nullptr);
  ASSERT_EQ(Fv(2)->ReadFile(Fv(2), &kFileA, &Buffer, &Size, &Type, &Attributes, &Auth), EFI_SUCCESS);
  EXPECT_EQ(Size, 0x100000002u);
  EXPECT_EQ(Plat->Core().FindBuffer(Buffer)->Size, 2u) << "the reported size is not allocated";
  // Reads 2 bytes and not Size, which would run far past the allocation.
  EXPECT_EQ(At(Buffer, 2), Bytes({3, 4}));
}

// ---- Files named by path ---------------------------------------------------------------------

class FirmwareVolumeFilesTest : public ::testing::Test {
 protected:
  // The process id and test name keep tests running in parallel out of each other's directories.
  void SetUp() override {
    Dir = std::filesystem::temp_directory_path() / ("fv-test-" + std::to_string(::getpid()) + "-" +
                                                    testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(Dir);
  }
  // The environment belongs to the whole process, so the variable would otherwise stay set for
  // later tests, one of which also loads an @build path.
  void TearDown() override {
    unsetenv("FWSIM_BUILD_DIR");
    std::filesystem::remove_all(Dir);
  }
  // The temporary stream is closed at the end of the statement, so the data is in the file before
  // a profile that names it is loaded.
  void Write(const std::string& Name, const std::vector<uint8_t>& Data) {
    std::ofstream(Dir / Name, std::ios::binary).write(reinterpret_cast<const char*>(Data.data()), Data.size());
  }
  // Each call overwrites the same board.json, so a returned path is good only until the next call.
  std::filesystem::path ProfileWith(const Json& Volumes) {
    Json Profile = Json::parse(simtest::MinimalProfile());
    Profile["firmware_volumes"] = Volumes;
    std::ofstream(Dir / "board.json") << Profile.dump();
    return Dir / "board.json";
  }
  // Takes the first volume interface it finds, so it suits profiles with a single volume. An error
  // gives an empty vector, which looks the same as a file without data.
  std::vector<uint8_t> Read(sim::Platform& P, const EFI_GUID& Name) {
    auto* V = static_cast<EFI_FIRMWARE_VOLUME_PROTOCOL*>(P.Core().Find(EFI_FIRMWARE_VOLUME_PROTOCOL_GUID));
    void* Buffer = nullptr;
    UINTN Size = 0;
    uint8_t Type = 0;
    uint32_t Attributes = 0, Auth = 0;
    if (EFI_ERROR(V->ReadFile(V, &Name, &Buffer, &Size, &Type, &Attributes, &Auth))) return {};
    auto* B = static_cast<const uint8_t*>(Buffer);
    return std::vector<uint8_t>(B, B + Size);
  }
  std::filesystem::path Dir;
};

TEST_F(FirmwareVolumeFilesTest, PrebuiltFilesAndContentComeFromPaths) {
  // The prebuilt file carries its name in its own header, so its profile entry needs no guid.
  Write("prebuilt.ffs", ffs::BuildFile(kFileA, EFI_FV_FILETYPE_RAW, 0, Bytes({0xAB, 0xCD})));
  Write("table.bin", Bytes({0x24, 0x56}));
  // Has to be set before the profile is loaded below, because @build paths depend on it. The plain
  // name table.bin is found beside the profile instead.
  setenv("FWSIM_BUILD_DIR", Dir.c_str(), 1);
  auto Path = ProfileWith(Json::array(
      {Json::array({{{"ffs", "@build/prebuilt.ffs"}}, {{"guid", kFileBText}, {"content_file", "table.bin"}}})}));
  sim::Platform P(sim::LoadProfile(Path.string()));
  EXPECT_EQ(Read(P, kFileA), Bytes({0xAB, 0xCD}));
  EXPECT_EQ(Read(P, kFileB), Bytes({0x24, 0x56}));
}

TEST_F(FirmwareVolumeFilesTest, MistakesNameTheKey) {
  Write("short.ffs", Bytes({1, 2, 3}));
  struct Case {
    Json Volumes;
    std::string Key;
  };
  // Each entry pairs a faulty profile with the key the error must name, indexed by volume and then
  // file. A missing guid is reported under the key that should be there, and short.ffs fails
  // because 3 bytes cannot hold a 24-byte header.
  const std::vector<Case> Cases = {
      {Json::array({Json::array({{{"guid", kFileAText}, {"content", "0"}}})}), "firmware_volumes[0][0].content"},
      {Json::array({Json::array({{{"guid", kFileAText}, {"content", "zz"}}})}), "firmware_volumes[0][0].content"},
      {Json::array({Json::array({{{"guid", kFileAText}, {"colour", "01"}}})}), "firmware_volumes[0][0].colour"},
      {Json::array({Json::array({{{"guid", "not-a-guid"}, {"content", "01"}}})}), "firmware_volumes[0][0].guid"},
      {Json::array({Json::array({{{"content", "01"}}})}), "firmware_volumes[0][0].guid"},
      {Json::array({Json::array({{{"guid", kFileAText}, {"content", "01"}, {"sections", Json::array()}}})}),
       "firmware_volumes[0][0].sections"},
      {Json::array({Json::array({{{"ffs", "missing.ffs"}}})}), "firmware_volumes[0][0].ffs"},
      {Json::array({Json::array({{{"ffs", "short.ffs"}}})}), "firmware_volumes[0][0].ffs"},
      {Json::array({{{"files", Json::array()}, {"read_file_status", 5}}}), "firmware_volumes[0].read_file_status"},
      {Json::array({{{"files", Json::object()}}}), "firmware_volumes[0].files"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Volumes.dump());
    auto Path = ProfileWith(C.Volumes);
    try {
      // Loading and construction share the try block, so the error may come from either step.
      sim::Platform P(sim::LoadProfile(Path.string()));
      ADD_FAILURE() << "accepted";
    } catch (const sim::ProfileError& E) {
      EXPECT_EQ(E.Key, C.Key) << E.what();
      EXPECT_EQ(E.File, Path.string());
    }
  }
}

// The processor SSDT file as the build packages it: nine raw sections, each an ACPI table.
TEST(FirmwareVolumeBuild, ServesThePackagedProcessorSsdtFile) {
  const std::filesystem::path Ffs = std::filesystem::path(FW_BINARY_DIR) / "firmware" / "CoreTuneSsdt.ffs";
  if (!std::filesystem::exists(Ffs)) GTEST_SKIP() << Ffs << " is not built";
  Json Profile = Json::parse(simtest::MinimalProfile());
  Profile["firmware_volumes"] = Json::array({Json::array({{{"ffs", "@build/firmware/CoreTuneSsdt.ffs"}}})});
  auto P = simtest::MakePlatform(Profile.dump());
  auto* V = static_cast<EFI_FIRMWARE_VOLUME_PROTOCOL*>(P->Core().Find(EFI_FIRMWARE_VOLUME_PROTOCOL_GUID));
  const EFI_GUID Ssdt = {0xC38FB0E2, 0x0C43, 0x49C9, {0xB5, 0x44, 0x9B, 0x17, 0xAA, 0x4D, 0xCB, 0xA3}};
  for (UINTN Instance = 0; Instance < 9; ++Instance) {
    SCOPED_TRACE(Instance);
    void* Buffer = nullptr;
    UINTN Size = 0;
    uint32_t Auth = 0;
    ASSERT_EQ(V->ReadSection(V, &Ssdt, EFI_SECTION_RAW, Instance, &Buffer, &Size, &Auth), EFI_SUCCESS);
    // 36 bytes is the size of the common ACPI table header, so the signature and length reads
    // below stay inside the buffer.
    ASSERT_GE(Size, 36u);
    uint32_t Length;
    std::memcpy(&Length, static_cast<uint8_t*>(Buffer) + 4, sizeof Length);
    EXPECT_EQ(std::memcmp(Buffer, "SSDT", 4), 0);
    // The section may be longer than the table, but the table must not claim more than the section
    // holds.
    EXPECT_LE(Length, Size);
  }
  void* Buffer = nullptr;
  UINTN Size = 0;
  uint32_t Auth = 0;
  // Together with the loop this proves there are exactly nine. It also shows the walk reached the
  // end cleanly, since a damaged tail would give EFI_VOLUME_CORRUPTED.
  EXPECT_EQ(V->ReadSection(V, &Ssdt, EFI_SECTION_RAW, 9, &Buffer, &Size, &Auth), EFI_NOT_FOUND);
}

}  // namespace
