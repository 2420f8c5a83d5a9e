// Small PE32+ images made in the test: a .text section holding the given code
// (the entry point at its start) and a .data section, laid out as lld-link lays
// out a driver, for checks of the loader and of what the runner does with code.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace emulated_test {

// Offsets in the file, for tests that break one field.
constexpr uint32_t kPeOffset = 0x40;
constexpr uint32_t kMachine = kPeOffset + 4;
constexpr uint32_t kCharacteristics = kPeOffset + 4 + 18;
constexpr uint32_t kOptional = kPeOffset + 4 + 20;
constexpr uint32_t kMagic = kOptional;
constexpr uint32_t kEntryPoint = kOptional + 16;
constexpr uint32_t kSubsystem = kOptional + 68;
constexpr uint32_t kImportDirectory = kOptional + 112 + 8;
constexpr uint32_t kSections = kOptional + 240;
constexpr uint32_t kTextHeader = kSections;
constexpr uint32_t kDataHeader = kSections + 40;
constexpr uint32_t kTextRva = 0x1000, kDataRva = 0x2000;

template <class T>
void Put(std::vector<uint8_t>& B, uint32_t Offset, T Value) {
  std::memcpy(B.data() + Offset, &Value, sizeof Value);
}

constexpr uint32_t kRelocationDirectory = kOptional + 112 + 5 * 8;
constexpr uint32_t kDataPointer = 0x400;           // file offset of .data's first 8 bytes
constexpr uint32_t kRelocationBlock = 0x400 + 0x80;  // a block inside .data
constexpr uint64_t kPreferredBase = 0x180000000ull;

inline std::vector<uint8_t> SyntheticImage(const std::vector<uint8_t>& Code) {
  std::vector<uint8_t> B(0x600, 0);
  B[0] = 'M', B[1] = 'Z';
  Put<uint32_t>(B, 0x3C, kPeOffset);
  Put<uint32_t>(B, kPeOffset, 0x00004550);
  Put<uint16_t>(B, kMachine, 0x8664);
  Put<uint16_t>(B, kPeOffset + 6, 2);          // sections
  Put<uint16_t>(B, kPeOffset + 20, 240);       // optional header size
  Put<uint16_t>(B, kCharacteristics, 0x2022);  // executable, large addresses, DLL
  Put<uint16_t>(B, kMagic, 0x20B);
  Put<uint32_t>(B, kEntryPoint, kTextRva);
  Put<uint64_t>(B, kOptional + 24, kPreferredBase);
  Put<uint32_t>(B, kOptional + 32, 0x1000);  // section alignment
  Put<uint32_t>(B, kOptional + 36, 0x200);   // file alignment
  Put<uint32_t>(B, kOptional + 56, 0x3000);  // image size
  Put<uint32_t>(B, kOptional + 60, 0x200);   // headers
  Put<uint16_t>(B, kSubsystem, 11);
  Put<uint32_t>(B, kOptional + 108, 16);
  auto Section = [&](uint32_t Header, const char* Name, uint32_t Rva, uint32_t Size, uint32_t Raw, uint32_t Flags) {
    std::memcpy(B.data() + Header, Name, std::strlen(Name));
    Put<uint32_t>(B, Header + 8, Size);
    Put<uint32_t>(B, Header + 12, Rva);
    Put<uint32_t>(B, Header + 16, 0x200);
    Put<uint32_t>(B, Header + 20, Raw);
    Put<uint32_t>(B, Header + 36, Flags);
  };
  Section(kTextHeader, ".text", kTextRva, uint32_t(Code.size()), 0x200, 0x60000020);
  Section(kDataHeader, ".data", kDataRva, 0x100, 0x400, 0xC0000040);
  std::memcpy(B.data() + 0x200, Code.data(), Code.size());
  return B;
}

// The same with an absolute pointer to the code at the start of .data and the base
// relocation that adjusts it.
inline std::vector<uint8_t> RelocatedImage(const std::vector<uint8_t>& Code, uint16_t RelocationType = 10) {
  std::vector<uint8_t> B = SyntheticImage(Code);
  Put<uint64_t>(B, kDataPointer, kPreferredBase + kTextRva);
  Put<uint32_t>(B, kRelocationBlock, kDataRva);                        // page
  Put<uint32_t>(B, kRelocationBlock + 4, 12);                          // block size
  Put<uint16_t>(B, kRelocationBlock + 8, uint16_t(RelocationType << 12));  // offset 0
  Put<uint32_t>(B, kRelocationDirectory, kDataRva + 0x80);
  Put<uint32_t>(B, kRelocationDirectory + 4, 12);
  return B;
}

}  // namespace emulated_test
