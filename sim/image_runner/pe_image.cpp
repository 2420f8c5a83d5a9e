// PE32+ layout as published: a DOS header whose offset 0x3C leads to "PE\0\0",
// the COFF file header, the PE32+ optional header with its data directories,
// then the section table.
#include "sim/image_runner/pe_image.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {

namespace {

constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint16_t kSubsystemEfiApplication = 10;
constexpr uint16_t kSubsystemEfiRuntimeDriver = 12;
constexpr uint32_t kCoffHeaderSize = 20;
constexpr uint16_t kRelocationsStripped = 0x0001;  // file header characteristics
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kDirectoryImport = 1;
constexpr uint32_t kDirectoryBaseRelocation = 5;
constexpr uint32_t kSectionCode = 0x00000020;
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint16_t kRelocationAbsolute = 0;  // padding
constexpr uint16_t kRelocationDir64 = 10;

// The longest result is "0x" with 16 digits and a terminator, 19 bytes, so Text cannot cut a value
// short.
std::string HexText(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// Bounds-checked access to the file's bytes for ParsePeImage. It keeps references, so the vector
// and the name must outlive it.
class Reader {
 public:
  Reader(const std::vector<uint8_t>& Bytes, const std::string& File) : Bytes(Bytes), File(File) {}

  template <class T>
  T At(uint64_t Offset, const char* What) const {
    // Subtracting from the size, after checking Offset, avoids a sum that could wrap. In a
    // 100-byte file a 4-byte read at 98 fails because 4 > 2.
    if (Offset > Bytes.size() || sizeof(T) > Bytes.size() - Offset)
      Fail(std::string("truncated: the file ends inside the ") + What);
    T Value;
    // Fields may lie at any alignment, so the value is copied out instead of read through a cast
    // pointer.
    std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
    return Value;
  }
  [[noreturn]] void Fail(const std::string& Problem) const { throw PeImageError(File + ": " + Problem); }

 private:
  const std::vector<uint8_t>& Bytes;
  const std::string& File;
};

// Half-open ranges: sections at 0x1000 and 0x2000, the first 0x1000 long, touch but do not
// overlap. Callers pass 32-bit values, so the 64-bit sums cannot wrap.
bool Overlap(uint64_t A, uint64_t ASize, uint64_t B, uint64_t BSize) { return A < B + BSize && B < A + ASize; }

}  // namespace

// Each check guards the reads and copies after it, so the order matters: headers first, then the
// sections into Memory, then the relocations read back out of Memory. Any failure throws, so no
// partly filled image is returned.
PeImage ParsePeImage(const std::vector<uint8_t>& Bytes, const std::string& File) {
  Reader R(Bytes, File);
  if (Bytes.size() < 0x40 || Bytes[0] != 'M' || Bytes[1] != 'Z') R.Fail("not a PE image (no MZ header)");
  uint32_t PeOffset = R.At<uint32_t>(0x3C, "DOS header");
  if (R.At<uint32_t>(PeOffset, "PE signature") != 0x00004550) R.Fail("not a PE image (no PE signature)");
  // Widened to 64 bits so that a PeOffset near 4 GiB cannot wrap round to a valid offset.
  uint64_t Coff = uint64_t(PeOffset) + 4;
  uint16_t Machine = R.At<uint16_t>(Coff, "file header");
  if (Machine != kMachineX64) R.Fail("not an x86-64 image (machine " + HexText(Machine) + ")");
  uint16_t SectionCount = R.At<uint16_t>(Coff + 2, "file header");
  if (R.At<uint16_t>(Coff + 18, "file header") & kRelocationsStripped)
    R.Fail("relocations stripped (the image cannot be placed where a core puts it)");
  uint16_t OptionalSize = R.At<uint16_t>(Coff + 16, "file header");
  uint64_t Optional = Coff + kCoffHeaderSize;
  uint16_t Magic = R.At<uint16_t>(Optional, "optional header");
  if (Magic != kMagicPe32Plus) R.Fail("not PE32+ (optional header magic " + HexText(Magic) + ")");
  // The fixed fields take 112 bytes and the data directories follow. The directory count check
  // below subtracts 112 and relies on this minimum.
  if (OptionalSize < 112) R.Fail("optional header too short for PE32+");

  PeImage Image;
  Image.File = File;
  Image.EntryPoint = R.At<uint32_t>(Optional + 16, "optional header");
  Image.PreferredBase = R.At<uint64_t>(Optional + 24, "optional header");
  uint32_t SectionAlignment = R.At<uint32_t>(Optional + 32, "optional header");
  uint32_t FileAlignment = R.At<uint32_t>(Optional + 36, "optional header");
  Image.SizeOfImage = R.At<uint32_t>(Optional + 56, "optional header");
  uint32_t SizeOfHeaders = R.At<uint32_t>(Optional + 60, "optional header");
  Image.Subsystem = R.At<uint16_t>(Optional + 68, "optional header");
  uint32_t DirectoryCount = R.At<uint32_t>(Optional + 108, "optional header");
  if (Image.Subsystem < kSubsystemEfiApplication || Image.Subsystem > kSubsystemEfiRuntimeDriver)
    R.Fail("not an EFI image (subsystem " + std::to_string(Image.Subsystem) + ")");
  // V & (V - 1) clears the lowest set bit, leaving zero for a power of two. Zero itself is
  // refused, since both alignments are divisors in the section loop.
  auto PowerOfTwo = [](uint32_t V) { return V != 0 && (V & (V - 1)) == 0; };
  if (!PowerOfTwo(SectionAlignment) || !PowerOfTwo(FileAlignment) || FileAlignment > SectionAlignment)
    R.Fail("misaligned: section alignment " + HexText(SectionAlignment) + ", file alignment " +
           HexText(FileAlignment));
  // The size comes from the file and decides how much Memory allocates, hence the limit of 64 MiB.
  if (Image.SizeOfImage == 0 || Image.SizeOfImage > 0x4000000) R.Fail("image size " + HexText(Image.SizeOfImage));
  // This check bounds the source of the header copy below and the next one bounds its destination.
  if (SizeOfHeaders > Bytes.size()) R.Fail("truncated: the file ends inside the headers");
  if (SizeOfHeaders > Image.SizeOfImage) R.Fail("headers larger than the image");
  // An optional header of 240 bytes has room for (240 - 112) / 8 = 16 directories.
  if (DirectoryCount > (OptionalSize - 112u) / 8) R.Fail("more data directories than the optional header holds");
  // An index past the count gives zero address and size, so an absent directory reads as an empty
  // one: no imports, or no relocation blocks to walk.
  auto Directory = [&](uint32_t Index) {
    struct {
      uint32_t Rva = 0, Size = 0;
    } D;
    if (Index < DirectoryCount) {
      D.Rva = R.At<uint32_t>(Optional + 112 + 8 * Index, "data directories");
      D.Size = R.At<uint32_t>(Optional + 116 + 8 * Index, "data directories");
    }
    return D;
  };
  if (Directory(kDirectoryImport).Size != 0) R.Fail("has imports (a driver image links nothing at load time)");

  Image.Memory.assign(Image.SizeOfImage, 0);
  std::memcpy(Image.Memory.data(), Bytes.data(), SizeOfHeaders);
  // The section table follows the optional header's declared size, not the end of the fields read
  // here.
  uint64_t Table = Optional + OptionalSize;
  for (unsigned I = 0; I < SectionCount; ++I) {
    uint64_t H = Table + uint64_t(I) * kSectionHeaderSize;
    // A name of eight characters has no terminator in the file; the ninth byte supplies it.
    char Name[9] = {};
    for (unsigned K = 0; K < 8; ++K) Name[K] = char(R.At<uint8_t>(H + K, "section table"));
    PeSection S{Name, R.At<uint32_t>(H + 12, "section table"), R.At<uint32_t>(H + 8, "section table"), false};
    uint32_t RawSize = R.At<uint32_t>(H + 16, "section table");
    uint32_t RawOffset = R.At<uint32_t>(H + 20, "section table");
    uint32_t Flags = R.At<uint32_t>(H + 36, "section table");
    S.Code = (Flags & (kSectionCode | kSectionExecute)) != 0;
    std::string Named = "section " + S.Name;
    if (S.VirtualAddress % SectionAlignment != 0)
      R.Fail("misaligned " + Named + " at " + HexText(S.VirtualAddress) + " (section alignment " +
             HexText(SectionAlignment) + ")");
    if (RawSize != 0 && RawOffset % FileAlignment != 0)
      R.Fail("misaligned " + Named + " data at file offset " + HexText(RawOffset));
    // The larger size must fit in the image, though the copy below takes only the smaller.
    uint32_t Span = std::max(S.VirtualSize, RawSize);
    if (S.VirtualAddress < SizeOfHeaders) R.Fail(Named + " overlaps the headers");
    if (uint64_t(S.VirtualAddress) + Span > Image.SizeOfImage) R.Fail(Named + " extends past the image's end");
    if (uint64_t(RawOffset) + RawSize > Bytes.size()) R.Fail(Named + " data extends past the file's end");
    for (const PeSection& Other : Image.Sections)
      if (Overlap(S.VirtualAddress, S.VirtualSize, Other.VirtualAddress, Other.VirtualSize))
        R.Fail("overlapping sections " + Other.Name + " and " + S.Name);
    // With 0x200 bytes of file data and a virtual size of 0x1000, 0x200 bytes are copied and the
    // other 0xE00 stay zero. With a virtual size of 0x150, the file's padding beyond it is left
    // out.
    std::memcpy(Image.Memory.data() + S.VirtualAddress, Bytes.data() + RawOffset, std::min(RawSize, S.VirtualSize));
    Image.Sections.push_back(S);
  }
  // InCode searches Image.Sections, so this can be checked only once the sections are in.
  if (!Image.InCode(Image.EntryPoint)) R.Fail("entry point " + HexText(Image.EntryPoint) + " lies outside its code");

  auto Relocs = Directory(kDirectoryBaseRelocation);
  // The directory gives image addresses, so the blocks are read from Memory. Keeping their end
  // within SizeOfImage also keeps the loop's 32-bit sums from overflowing.
  if (uint64_t(Relocs.Rva) + Relocs.Size > Image.SizeOfImage) R.Fail("base relocations lie outside the image");
  // Each block is a page address, its own size including these 8 bytes, and 2-byte entries. A tail
  // shorter than 8 bytes is ignored.
  for (uint32_t Block = Relocs.Rva; Block + 8 <= Relocs.Rva + Relocs.Size;) {
    uint32_t Page, BlockSize;
    std::memcpy(&Page, Image.Memory.data() + Block, 4);
    std::memcpy(&BlockSize, Image.Memory.data() + Block + 4, 4);
    // A size of zero would never advance the loop.
    if (BlockSize < 8 || BlockSize % 2 != 0 || Block + uint64_t(BlockSize) > Relocs.Rva + uint64_t(Relocs.Size))
      R.Fail("malformed base relocation block at " + HexText(Block));
    for (uint32_t E = Block + 8; E + 2 <= Block + BlockSize; E += 2) {
      uint16_t Entry;
      std::memcpy(&Entry, Image.Memory.data() + E, 2);
      // The top 4 bits are the type and the low 12 the offset in the page: entry 0xA123 in page
      // 0x2000 is type 10 at 0x2123.
      uint16_t Type = Entry >> 12;
      uint64_t Target = uint64_t(Page) + (Entry & 0xFFF);
      if (Type == kRelocationAbsolute) continue;
      if (Type != kRelocationDir64) R.Fail("base relocation of type " + std::to_string(Type) + " (only 64-bit ones)");
      // PlacedAt patches 8 bytes at each listed offset without a check of its own, so it depends
      // on this one.
      if (Target + 8 > Image.SizeOfImage) R.Fail("base relocation at " + HexText(Target) + " outside the image");
      Image.Relocations.push_back(uint32_t(Target));
    }
    Block += BlockSize;
  }
  return Image;
}

PeImage ReadPeImage(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw PeImageError(Path + ": cannot be read");
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  return ParsePeImage(Bytes, Path);
}

// Works on a copy, so one parsed image can be placed at several bases.
std::vector<uint8_t> PeImage::PlacedAt(uint64_t Base) const {
  std::vector<uint8_t> Placed = Memory;
  // Unsigned wraparound makes a lower base work too: moving from 0x10000 to 0x4000 turns a stored
  // 0x11000 into 0x5000.
  uint64_t Delta = Base - PreferredBase;
  for (uint32_t Offset : Relocations) {
    uint64_t Value;
    std::memcpy(&Value, Placed.data() + Offset, 8);
    Value += Delta;
    std::memcpy(Placed.data() + Offset, &Value, 8);
  }
  return Placed;
}

// The whole range must lie in a single section; one that runs across two adjacent code sections
// gives false.
bool PeImage::InCode(uint32_t Rva, uint32_t Length) const {
  for (const PeSection& S : Sections)
    if (S.Code && Rva >= S.VirtualAddress && uint64_t(Rva) + Length <= uint64_t(S.VirtualAddress) + S.VirtualSize)
      return true;
  return false;
}

}  // namespace sim
